/*
 * Builds the HTTP client and decides which hosts it may reach. The client carries two hooks: one
 * judges a redirect target by its URL, the other an address by its IP, and a null return from
 * either means no objection. Two check functions apply the same refusal rules to a URL, one by the
 * URL alone, the other by looking up its name. With allow_local set, both hooks and both checks
 * let local targets through.
 */
#include "rurov/core/net.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "resolve.hpp"
#include "rurov/core/link.hpp"

namespace rurov::core {

std::string BlockedAddress::text() const {
    return "«" + host_ +
           "» указывает на локальный или внутренний адрес - подключение заблокировано";
}

std::string BlockedRedirect::text() const {
    return "перенаправление на локальный адрес заблокировано";
}

std::string TooManyRedirects::text() const {
    return "слишком много перенаправлений";
}

http::HookErrorPtr redirect_policy(bool allow_local, std::span<const std::string> chain,
                                   const std::string& target) {
    // Counted before the local check, so the limit also holds with allow_local: a chain of 9 goes
    // on, a chain of 10 is refused.
    if (chain.size() >= 10)
        return std::make_shared<TooManyRedirects>();
    if (!allow_local) {
        auto parsed = url::Url::parse(target);
        if (parsed && is_refused_host(*parsed))
            return std::make_shared<BlockedRedirect>();
    }
    return nullptr;
}

HttpClient build_http_client(const NetConfig& config) {
    http::ClientConfig cfg;
    // Connecting gets at most 15 s: a timeout of 60 s gives 15, one of 5 s gives 5.
    cfg.connect_timeout =
        std::min<std::chrono::milliseconds>(config.timeout, std::chrono::seconds(15));
    cfg.read_timeout = config.timeout;
    cfg.total_timeout = config.total_timeout;
    cfg.resolve_overrides = config.resolve_overrides;
    const bool allow_local = config.allow_local;
    cfg.redirect_policy = [allow_local](std::span<const std::string> chain,
                                        const std::string& target) {
        return redirect_policy(allow_local, chain, target);
    };
    if (!allow_local) {
        // The list is copied into the lambda, which may outlive config. An address on it passes
        // before is_refused_ip is asked, by exact match with the text of ip.to_string().
        cfg.address_filter = [trusted = config.public_test_addresses](
                                 std::string_view host,
                                 const http::IpAddress& ip) -> http::HookErrorPtr {
            if (!trusted.empty() &&
                std::find(trusted.begin(), trusted.end(), ip.to_string()) != trusted.end()) {
                return nullptr;
            }
            if (is_refused_ip(detail::ip_bytes(ip)))
                return std::make_shared<BlockedAddress>(std::string(host));
            return nullptr;
        };
    }
    // Failure to create the client ends the process, so callers have no error to handle.
    auto client = http::Client::create(std::move(cfg));
    if (!client) {
        std::fputs("не удалось создать HTTP-клиент\n", stderr);
        std::abort();
    }
    return *client;
}

Status<ProviderError> check_url_not_local(bool allow_local, const url::Url& url) {
    if (!allow_local && is_refused_host(url)) {
        return fail(ProviderError::blocked(
            "Ссылка ведёт на локальный или внутренний адрес - запрос заблокирован",
            {"Заблокировано: " + url.href()}));
    }
    return {};
}

bool name_resolves_to_refused(const url::Url& url) {
    const auto& host = url.host_value();
    // A host that is not a name has nothing to look up, and a failed lookup counts as not refused.
    // One refused address among several found is enough.
    const auto* domain = host ? std::get_if<url::Domain>(&*host) : nullptr;
    if (domain == nullptr || domain->name.empty())
        return false;
    const auto found = detail::resolve_name(domain->name);
    return found && std::ranges::any_of(*found, [](const http::IpAddress& ip) {
               return is_refused_ip(detail::ip_bytes(ip));
           });
}

ProviderError blocked_address_error(const std::string& host) {
    return ProviderError::blocked(
        "Адрес сервера указывает на локальную или внутреннюю сеть - подключение заблокировано",
        {BlockedAddress(host).text()});
}

Status<ProviderError> check_name_not_local(bool allow_local, const url::Url& url) {
    if (!allow_local && name_resolves_to_refused(url))
        return fail(blocked_address_error(url.hostname()));
    return {};
}

}  // namespace rurov::core
