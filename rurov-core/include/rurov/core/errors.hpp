#pragma once

// The error values of the provider side with their Russian texts and their
// written-out JSON objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/json.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"

namespace rurov::core {

// What was tried before a link was declared unsupported, one text line per step.
struct Diagnostics {
    std::vector<std::string> steps;
    bool operator==(const Diagnostics&) const = default;
};

// The enumerators are the written-out names (`kind` of the error object).
enum class ProviderErrorKind : std::uint8_t {
    unsupported,
    needs_auth,
    forbidden,
    expired,
    drm,
    tool_missing,
    network,
    parse,
};

// The failure of a provider operation. `unsupported` means "not my kind of
// link" (the engine then asks the next provider); every other kind ends an
// analysis. Build values with the named constructors.
struct ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::parse;
    // reason (unsupported), hint (needsAuth), tool (toolMissing) or message
    // (network, parse); empty for the other kinds.
    std::string detail;
    Diagnostics diagnostics;                // unsupported only
    std::uint16_t status = 0;               // forbidden only: the HTTP status
    DrmSystem system = DrmSystem::unknown;  // drm only
    // Set on an `unsupported` that the local-address guard raised: the link
    // (or where it leads) is refused, not merely of another kind, so
    // `resolve` ends there instead of handing the same target to the next
    // provider. Not part of the value: texts and written objects ignore it.
    bool guard_refusal = false;

    [[nodiscard]] static ProviderError unsupported(std::string reason,
                                                   std::vector<std::string> steps = {});
    [[nodiscard]] static ProviderError needs_auth(std::string hint);
    [[nodiscard]] static ProviderError forbidden(std::uint16_t status);
    [[nodiscard]] static ProviderError expired();
    [[nodiscard]] static ProviderError drm(DrmSystem system);
    [[nodiscard]] static ProviderError tool_missing(std::string tool);
    [[nodiscard]] static ProviderError network(std::string message);
    [[nodiscard]] static ProviderError parse(std::string message);
    // An `unsupported` raised by the local-address guard (see guard_refusal).
    [[nodiscard]] static ProviderError blocked(std::string reason, std::vector<std::string> steps);

    [[nodiscard]] const std::string& reason() const { return detail; }
    [[nodiscard]] const std::string& hint() const { return detail; }
    [[nodiscard]] const std::string& tool() const { return detail; }
    [[nodiscard]] const std::string& message() const { return detail; }

    // The written-out name: "unsupported", "needsAuth", ...
    [[nodiscard]] std::string_view name() const;
    // The Russian text shown to the user.
    [[nodiscard]] std::string text() const;

    bool operator==(const ProviderError& other) const {
        return kind == other.kind && detail == other.detail && diagnostics == other.diagnostics &&
               status == other.status && system == other.system;
    }
};

enum class EngineErrorKind : std::uint8_t { input, provider, store };

// The error of engine-facing operations.
struct EngineError {
    EngineErrorKind kind = EngineErrorKind::store;
    InputError input;        // kind input
    ProviderError provider;  // kind provider
    std::string store;       // kind store: the settings store's failure text

    [[nodiscard]] static EngineError from(InputError e);
    [[nodiscard]] static EngineError from(ProviderError e);
    [[nodiscard]] static EngineError store_failure(std::string text);

    // "input", "provider" or "store".
    [[nodiscard]] std::string_view name() const;
    // The Russian text: the carried error's text, or "Ошибка хранилища: {}".
    [[nodiscard]] std::string text() const;

    bool operator==(const EngineError&) const = default;
};

// The written-out objects. Members stand in ascending byte order of their keys
// (so {"error":…,"kind":…}); every member listed is present, none is null.
//   input:    {"detail":…,"reason":…} with detail only for unsupportedScheme
//   provider: {"diagnostics":{"steps":[…]},"kind":"unsupported","reason":…},
//             {"hint":…,"kind":"needsAuth"}, {"kind":"forbidden","status":403}, ...
//   engine:   {"error":<one of the above, or the store text>,"kind":"input"|"provider"|"store"}
[[nodiscard]] json::Value input_error_value(const InputError& e);
[[nodiscard]] json::Value provider_error_value(const ProviderError& e);
[[nodiscard]] json::Value write_engine_error(const EngineError& e);

}  // namespace rurov::core
