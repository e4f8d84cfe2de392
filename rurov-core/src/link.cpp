/*
 * Parses the link a user gives into a URL and decides which hosts and addresses count as local or
 * as this machine's own. parse_input rejects by form and by is_local_host; the is_refused
 * functions go further and also compare with the addresses of the network interfaces. All address
 * tests end in the IPv4 ranges or the few IPv6 prefixes below. No name is resolved here, so a
 * domain that leads to an internal address is caught only when its resolved bytes are given to
 * is_refused_ip.
 */
#include "rurov/core/link.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"

namespace rurov::core {

namespace {

// A domain without its trailing dots.
std::string_view without_trailing_dots(std::string_view name) {
    // "example.com.." becomes "example.com", and a name of dots alone becomes empty, which callers
    // must check. The result is a view into the caller's text.
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

}  // namespace

std::string_view InputError::name() const {
    switch (kind) {
        case InputErrorKind::empty:
            return "empty";
        case InputErrorKind::invalid:
            return "invalid";
        case InputErrorKind::unsupported_scheme:
            return "unsupportedScheme";
        case InputErrorKind::local_address_blocked:
            return "localAddressBlocked";
    }
    // Reached only if kind holds a value outside the cases above. With no default label, the
    // compiler can warn when a new kind is left out of the switch.
    return "invalid";
}

std::string InputError::text() const {
    switch (kind) {
        case InputErrorKind::empty:
            return "Вставьте ссылку на видео";
        case InputErrorKind::invalid:
            return "Это не похоже на ссылку";
        case InputErrorKind::unsupported_scheme:
            // Only this kind uses detail; parse_input leaves it empty for the others.
            return "Схема «" + detail + "» не поддерживается - нужна ссылка http(s)";
        case InputErrorKind::local_address_blocked:
            return "Локальные и внутренние адреса не поддерживаются";
    }
    return "Это не похоже на ссылку";
}

// The checks run from form to policy: empty text, parsing, scheme, host, then local addresses. The
// first failure decides which message the user sees.
Result<url::Url, InputError> parse_input(std::string_view text, bool allow_local) {
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty())
        return fail(InputError{InputErrorKind::empty, {}});

    // Any "://", even one inside a query, counts as a scheme already given.
    const std::string candidate = trimmed.find("://") != std::string_view::npos
                                      ? std::string(trimmed)
                                      : "https://" + std::string(trimmed);
    auto parsed = url::Url::parse(candidate);
    if (!parsed)
        return fail(InputError{InputErrorKind::invalid, {}});

    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        // A scheme may be of any length: the refusal shows its beginning.
        return fail(InputError{InputErrorKind::unsupported_scheme, text::shown(parsed->scheme())});
    }

    const auto& host = parsed->host_value();
    if (!host)
        return fail(InputError{InputErrorKind::invalid, {}});
    if (const auto* domain = std::get_if<url::Domain>(&*host)) {
        auto name = without_trailing_dots(domain->name);
        if (name.empty())
            return fail(InputError{InputErrorKind::invalid, {}});
        // A name of one label, such as "video", is taken for a stray word rather than a link. Dots
        // at the end are gone by now, so "video." fails too. localhost is let through so that
        // allow_local decides about it below.
        if (name.find('.') == std::string_view::npos && !is_localhost_name(name)) {
            return fail(InputError{InputErrorKind::invalid, {}});
        }
    } else if (!std::holds_alternative<url::Ipv4>(*host) &&
               !std::holds_alternative<url::Ipv6>(*host)) {
        return fail(InputError{InputErrorKind::invalid, {}});
    }

    if (!allow_local && is_local_host(*parsed))
        return fail(InputError{InputErrorKind::local_address_blocked, {}});
    // The URL is returned as parsed: trailing dots stripped above served the test only.
    return std::move(*parsed);
}

// Judges the written host only. A URL without a host gives false, so callers that need a host must
// check for it themselves.
bool is_local_host(const url::Url& url) {
    const auto& host = url.host_value();
    if (!host)
        return false;
    if (const auto* domain = std::get_if<url::Domain>(&*host)) {
        auto trimmed = without_trailing_dots(domain->name);
        if (trimmed.empty())
            return false;
        const std::string name = text::ascii_lower(trimmed);
        // The leading dot matters: "a.localhost" matches, "mylocalhost" does not.
        return name == "localhost" || (name.size() >= 10 && name.ends_with(".localhost"));
    }
    if (const auto* v4 = std::get_if<url::Ipv4>(&*host))
        return is_local_ip(*v4);
    if (const auto* v6 = std::get_if<url::Ipv6>(&*host))
        return is_local_ip(*v6);
    return false;
}

bool is_local_ip(url::Ipv4 address) {
    const std::uint32_t v = address.value;
    auto in = [v](std::uint32_t network, int prefix) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
        return (v & mask) == network;
    };
    return in(0x00000000, 8)      // 0.0.0.0/8 ("this network")
           || in(0x0A000000, 8)   // 10.0.0.0/8
           || in(0x7F000000, 8)   // 127.0.0.0/8
           || in(0xAC100000, 12)  // 172.16.0.0/12
           || in(0xC0A80000, 16)  // 192.168.0.0/16
           || in(0xA9FE0000, 16)  // 169.254.0.0/16
           || in(0x64400000, 10)  // 100.64.0.0/10
           || in(0xC0000000, 24)  // 192.0.0.0/24 (protocol assignments)
           || in(0xC6120000, 15)  // 198.18.0.0/15 (benchmarking)
           || v == 0xFFFFFFFF;
}

namespace {

// The IPv4 address that an IPv6 address carries and that a packet to it
// reaches: IPv4-mapped (::ffff:a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d),
// IPv4-compatible (::a.b.c.d), NAT64 (64:ff9b::a.b.c.d) and 6to4
// (2002:aabb:ccdd::/48).
std::optional<url::Ipv4> embedded_ipv4(const url::Ipv6& address) {
    const auto& p = address.pieces;
    auto low32 = [&] { return url::Ipv4{(std::uint32_t{p[6]} << 16) | p[7]}; };
    const bool zero_0_3 = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    if (zero_0_3 && p[4] == 0 && (p[5] == 0xFFFF || p[5] == 0))
        return low32();
    if (zero_0_3 && p[4] == 0xFFFF && p[5] == 0)
        return low32();
    if (p[0] == 0x0064 && p[1] == 0xFF9B && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0)
        return low32();
    // Here the IPv4 address follows the prefix instead of ending the address: 2002:a00:1:: gives
    // 0x0A000001, which is 10.0.0.1.
    if (p[0] == 0x2002)
        return url::Ipv4{(std::uint32_t{p[1]} << 16) | p[2]};
    return std::nullopt;
}

}  // namespace

bool is_local_ip(const url::Ipv6& address) {
    // An address that carries an IPv4 address is judged by it alone (:: and
    // ::1 are IPv4-compatible forms of 0.0.0.0 and 0.0.0.1, both local).
    if (const auto v4 = embedded_ipv4(address))
        return is_local_ip(*v4);
    const auto& p = address.pieces;
    // The masks keep the top 7 bits here and the top 10 below, so fd12:: becomes fc00 and matches,
    // and fe80 covers everything up to febf.
    if ((p[0] & 0xFE00) == 0xFC00)
        return true;  // fc00::/7
    if ((p[0] & 0xFFC0) == 0xFE80)
        return true;  // fe80::/10
    if ((p[0] & 0xFFC0) == 0xFEC0)
        return true;  // fec0::/10 (site-local, deprecated but still routed inside sites)
    return false;
}

bool is_local_ip(const url::IpAddress& address) {
    // The alternative held picks the overload, so a new kind of address needs an is_local_ip of
    // its own.
    return std::visit([](const auto& a) { return is_local_ip(a); }, address);
}

bool is_local_ip(std::span<const std::uint8_t> address_bytes) {
    auto address = url::ip_from_bytes(address_bytes);
    // Bytes that form no address count as local, so is_refused_ip refuses them instead of letting
    // them pass.
    return !address || is_local_ip(*address);
}

// Expects the bytes in network order, as the socket structures hold them. The interfaces are read
// anew on each call, so an address gained while running is noticed. If the list cannot be read,
// the answer is false and only the fixed ranges still apply.
bool is_own_address(std::span<const std::uint8_t> address_bytes) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool own = false;
    // A match ends the loop through its condition rather than a return, so the list is freed on
    // either outcome.
    for (const ifaddrs* a = list; a != nullptr && !own; a = a->ifa_next) {
        // An interface may be listed without an address.
        if (a->ifa_addr == nullptr)
            continue;
        // Family and length are tested together: the length keeps memcmp inside the span, and the
        // family makes the cast valid.
        if (a->ifa_addr->sa_family == AF_INET && address_bytes.size() == 4) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            own = std::memcmp(&in->sin_addr, address_bytes.data(), 4) == 0;
        } else if (a->ifa_addr->sa_family == AF_INET6 && address_bytes.size() == 16) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            own = std::memcmp(&in6->sin6_addr, address_bytes.data(), 16) == 0;
        }
    }
    ::freeifaddrs(list);
    return own;
}

bool is_refused_ip(std::span<const std::uint8_t> address_bytes) {
    // The fixed ranges go first, so the interfaces are listed only for an address outside them,
    // such as a public one assigned to this machine.
    return is_local_ip(address_bytes) || is_own_address(address_bytes);
}

// The counterpart of is_refused_ip for a host as written. A domain other than localhost and its
// subdomains gives false, and its addresses must be judged after lookup.
bool is_refused_host(const url::Url& url) {
    if (is_local_host(url))
        return true;
    const auto& host = url.host_value();
    if (!host)
        return false;
    if (const auto* v4 = std::get_if<url::Ipv4>(&*host)) {
        // The named copy keeps the bytes alive while the span points at them.
        const auto bytes = v4->bytes();
        return is_own_address(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    }
    if (const auto* v6 = std::get_if<url::Ipv6>(&*host)) {
        const auto bytes = v6->bytes();
        return is_own_address(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    }
    return false;
}

bool is_localhost_name(std::string_view name) {
    // Matches the whole name in any letter case, but not "localhost." or subdomains; parse_input
    // strips the dots first.
    return text::ascii_iequal(name, "localhost");
}

bool allow_local_from_env() {
    const char* value = std::getenv("RUROV_ALLOW_LOCAL");
    // Only the exact value "1" turns this on; unset, empty, "0" and "true" all leave it off.
    return value && std::string_view(value) == "1";
}

}  // namespace rurov::core
