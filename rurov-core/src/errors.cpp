#include "rurov/core/errors.hpp"

#include <algorithm>

namespace rurov::core {

namespace {

constexpr std::string_view kProviderKindNames[] = {
    "unsupported", "needsAuth", "forbidden", "expired", "drm", "toolMissing", "network", "parse"};

// A generic object whose members stand in ascending byte order of their keys,
// as the page receives every error object.
json::Value sorted_object(json::Value::Object members) {
    std::sort(members.begin(), members.end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value(std::move(members));
}

json::Member member(std::string key, json::Value value) {
    return json::Member{std::move(key), std::move(value)};
}

}  // namespace

ProviderError ProviderError::unsupported(std::string reason, std::vector<std::string> steps) {
    ProviderError e;
    e.kind = ProviderErrorKind::unsupported;
    e.detail = std::move(reason);
    e.diagnostics.steps = std::move(steps);
    return e;
}

ProviderError ProviderError::blocked(std::string reason, std::vector<std::string> steps) {
    ProviderError e = unsupported(std::move(reason), std::move(steps));
    e.guard_refusal = true;
    return e;
}

ProviderError ProviderError::needs_auth(std::string hint) {
    ProviderError e;
    e.kind = ProviderErrorKind::needs_auth;
    e.detail = std::move(hint);
    return e;
}

ProviderError ProviderError::forbidden(std::uint16_t status) {
    ProviderError e;
    e.kind = ProviderErrorKind::forbidden;
    e.status = status;
    return e;
}

ProviderError ProviderError::expired() {
    ProviderError e;
    e.kind = ProviderErrorKind::expired;
    return e;
}

ProviderError ProviderError::drm(DrmSystem system) {
    ProviderError e;
    e.kind = ProviderErrorKind::drm;
    e.system = system;
    return e;
}

ProviderError ProviderError::tool_missing(std::string tool) {
    ProviderError e;
    e.kind = ProviderErrorKind::tool_missing;
    e.detail = std::move(tool);
    return e;
}

ProviderError ProviderError::network(std::string message) {
    ProviderError e;
    e.kind = ProviderErrorKind::network;
    e.detail = std::move(message);
    return e;
}

ProviderError ProviderError::parse(std::string message) {
    ProviderError e;
    e.kind = ProviderErrorKind::parse;
    e.detail = std::move(message);
    return e;
}

std::string_view ProviderError::name() const {
    return kProviderKindNames[static_cast<std::size_t>(kind)];
}

std::string ProviderError::text() const {
    switch (kind) {
        case ProviderErrorKind::unsupported:
            return "Источник не поддерживается: " + detail;
        case ProviderErrorKind::needs_auth:
            return "Нужна авторизация: " + detail;
        case ProviderErrorKind::forbidden:
            return "Доступ запрещён (HTTP " + std::to_string(status) + ")";
        case ProviderErrorKind::expired:
            return "Ссылка устарела, нужно получить новую";
        case ProviderErrorKind::drm:
            return "Видео защищено DRM (" + std::string(display_name(system)) +
                   "), скачивание невозможно";
        case ProviderErrorKind::tool_missing:
            return "Для этого источника нужен инструмент " + detail + ", он не установлен";
        case ProviderErrorKind::network:
            return "Сетевая ошибка: " + detail;
        case ProviderErrorKind::parse:
            return "Не удалось разобрать ответ источника: " + detail;
    }
    return detail;
}

EngineError EngineError::from(InputError e) {
    EngineError out;
    out.kind = EngineErrorKind::input;
    out.input = std::move(e);
    return out;
}

EngineError EngineError::from(ProviderError e) {
    EngineError out;
    out.kind = EngineErrorKind::provider;
    out.provider = std::move(e);
    return out;
}

EngineError EngineError::store_failure(std::string text) {
    EngineError out;
    out.kind = EngineErrorKind::store;
    out.store = std::move(text);
    return out;
}

std::string_view EngineError::name() const {
    switch (kind) {
        case EngineErrorKind::input:
            return "input";
        case EngineErrorKind::provider:
            return "provider";
        case EngineErrorKind::store:
            return "store";
    }
    return "store";
}

std::string EngineError::text() const {
    switch (kind) {
        case EngineErrorKind::input:
            return input.text();
        case EngineErrorKind::provider:
            return provider.text();
        case EngineErrorKind::store:
            return "Ошибка хранилища: " + store;
    }
    return store;
}

json::Value input_error_value(const InputError& e) {
    json::Value::Object members;
    members.push_back(member("reason", json::Value(e.name())));
    if (e.kind == InputErrorKind::unsupported_scheme) {
        members.push_back(member("detail", json::Value(e.detail)));
    }
    return sorted_object(std::move(members));
}

json::Value provider_error_value(const ProviderError& e) {
    json::Value::Object members;
    members.push_back(member("kind", json::Value(e.name())));
    switch (e.kind) {
        case ProviderErrorKind::unsupported: {
            members.push_back(member("reason", json::Value(e.detail)));
            json::Value::Array steps;
            for (const auto& s : e.diagnostics.steps)
                steps.emplace_back(s);
            members.push_back(member(
                "diagnostics", sorted_object({member("steps", json::Value(std::move(steps)))})));
            break;
        }
        case ProviderErrorKind::needs_auth:
            members.push_back(member("hint", json::Value(e.detail)));
            break;
        case ProviderErrorKind::forbidden:
            members.push_back(member("status", json::Value(std::uint64_t{e.status})));
            break;
        case ProviderErrorKind::expired:
            break;
        case ProviderErrorKind::drm:
            members.push_back(member("system", json::Value(json_name(e.system))));
            break;
        case ProviderErrorKind::tool_missing:
            members.push_back(member("tool", json::Value(e.detail)));
            break;
        case ProviderErrorKind::network:
        case ProviderErrorKind::parse:
            members.push_back(member("message", json::Value(e.detail)));
            break;
    }
    return sorted_object(std::move(members));
}

json::Value write_engine_error(const EngineError& e) {
    json::Value error;
    switch (e.kind) {
        case EngineErrorKind::input:
            error = input_error_value(e.input);
            break;
        case EngineErrorKind::provider:
            error = provider_error_value(e.provider);
            break;
        case EngineErrorKind::store:
            error = json::Value(e.store);
            break;
    }
    return sorted_object(
        {member("error", std::move(error)), member("kind", json::Value(e.name()))});
}

}  // namespace rurov::core
