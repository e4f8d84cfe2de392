#pragma once

// Turning user-supplied link text into a URL, and the guard that keeps the
// program away from local and internal addresses. All functions are pure and
// may be called from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"

namespace rurov::core {

// Why a link was refused; the enumerators are the names under which the
// error is written out (`reason` of an input error).
enum class InputErrorKind : std::uint8_t {
    empty,
    invalid,
    unsupported_scheme,
    local_address_blocked,
};

struct InputError {
    InputError() = default;
    explicit InputError(InputErrorKind k, std::string scheme = {})
        : kind(k), detail(std::move(scheme)) {}

    InputErrorKind kind = InputErrorKind::invalid;
    // The refused scheme for unsupportedScheme; empty for the other kinds.
    std::string detail;

    // The written-out name: "empty", "invalid", "unsupportedScheme", "localAddressBlocked".
    [[nodiscard]] std::string_view name() const;
    // The Russian text shown to the user.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const InputError&, const InputError&) = default;
};

// Link text (typed, pasted, handed over by the browser, stored in a task) to
// an http(s) URL: trimmed of Unicode white space, "https://" added when the
// text holds no "://", local and internal hosts refused unless `allow_local`.
[[nodiscard]] Result<url::Url, InputError> parse_input(std::string_view text, bool allow_local);

// Whether the URL's host is local or internal: localhost and its subdomains
// (trailing dots ignored), or an IP host for which is_local_ip holds. Names
// are never resolved here.
[[nodiscard]] bool is_local_host(const url::Url& url);

// Loopback, private, link-local, shared (CGN), unique-local, 0.0.0.0,
// 255.255.255.255 and ::; an IPv4-mapped IPv6 address is judged as its IPv4 address.
[[nodiscard]] bool is_local_ip(url::Ipv4 address);
[[nodiscard]] bool is_local_ip(const url::Ipv6& address);
[[nodiscard]] bool is_local_ip(const url::IpAddress& address);
// Raw network-order bytes from a name lookup (in_addr / in6_addr). A length
// other than 4 or 16 cannot be judged and counts as local, so it is refused.
[[nodiscard]] bool is_local_ip(std::span<const std::uint8_t> address_bytes);

// True when the address belongs to one of this machine's own network
// interfaces right now (its LAN or public address reaches local services as
// surely as 127.0.0.1). Reads the interface list on every call.
[[nodiscard]] bool is_own_address(std::span<const std::uint8_t> address_bytes);
// What the guard refuses where it meets a connection: is_local_ip, or one of
// this machine's own addresses.
[[nodiscard]] bool is_refused_ip(std::span<const std::uint8_t> address_bytes);
// is_local_host, or an IP host that is one of this machine's own addresses.
[[nodiscard]] bool is_refused_host(const url::Url& url);

// True when `name` is exactly "localhost" ignoring ASCII case.
[[nodiscard]] bool is_localhost_name(std::string_view name);

// The allow-local flag: true only when RUROV_ALLOW_LOCAL is exactly "1".
[[nodiscard]] bool allow_local_from_env();

}  // namespace rurov::core
