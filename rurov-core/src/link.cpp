#include "rurov/core/link.hpp"

#include <cstdlib>
#include "rurov/base/unicode.hpp"

namespace rurov::core {

namespace {

using unicode::is_white_space;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes the UTF-8 sequence of `len` bytes at `s`; 0xFFFFFFFF when malformed
// (such bytes are never white space, so trimming stops there).
char32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
    constexpr char32_t bad = 0xFFFFFFFF;
    auto b0 = static_cast<unsigned char>(s[at]);
    char32_t cp;
    std::size_t need;
    if (b0 < 0x80) {
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        need = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        need = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        need = 4;
    } else {
        return bad;
    }
    if (need != len || at + len > s.size())
        return bad;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80)
            return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

std::size_t sequence_length(unsigned char b0) {
    if (b0 < 0x80)
        return 1;
    if ((b0 & 0xE0) == 0xC0)
        return 2;
    if ((b0 & 0xF0) == 0xE0)
        return 3;
    if ((b0 & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// A domain without its trailing dots.
std::string_view without_trailing_dots(std::string_view name) {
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
        case InputErrorKind::unsupportedScheme:
            return "unsupportedScheme";
        case InputErrorKind::localAddressBlocked:
            return "localAddressBlocked";
    }
    return "invalid";
}

std::string InputError::text() const {
    switch (kind) {
        case InputErrorKind::empty:
            return "Вставьте ссылку на видео";
        case InputErrorKind::invalid:
            return "Это не похоже на ссылку";
        case InputErrorKind::unsupportedScheme:
            return "Схема «" + detail + "» не поддерживается - нужна ссылка http(s)";
        case InputErrorKind::localAddressBlocked:
            return "Локальные и внутренние адреса не поддерживаются";
    }
    return "Это не похоже на ссылку";
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto len = sequence_length(static_cast<unsigned char>(text.front()));
        if (!is_white_space(decode_at(text, 0, len)))
            break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over at most three continuation bytes to the lead byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_at(text, start, text.size() - start)))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

Result<url::Url, InputError> parse_input(std::string_view text, bool allow_local) {
    const std::string_view trimmed = trim_white_space(text);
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
        return fail(InputError{InputErrorKind::unsupportedScheme, parsed->scheme()});
    }

    const auto& host = parsed->host_value();
    if (!host)
        return fail(InputError{InputErrorKind::invalid, {}});
    if (const auto* domain = std::get_if<url::Domain>(&*host)) {
        auto name = without_trailing_dots(domain->name);
        if (name.empty())
            return fail(InputError{InputErrorKind::invalid, {}});
        if (name.find('.') == std::string_view::npos && !is_localhost_name(name)) {
            return fail(InputError{InputErrorKind::invalid, {}});
        }
    } else if (!std::holds_alternative<url::Ipv4>(*host) &&
               !std::holds_alternative<url::Ipv6>(*host)) {
        return fail(InputError{InputErrorKind::invalid, {}});
    }

    if (!allow_local && is_local_host(*parsed))
        return fail(InputError{InputErrorKind::localAddressBlocked, {}});
    // The URL is returned as parsed: trailing dots stripped above served the test only.
    return std::move(*parsed);
}

bool is_local_host(const url::Url& url) {
    const auto& host = url.host_value();
    if (!host)
        return false;
    if (const auto* domain = std::get_if<url::Domain>(&*host)) {
        auto trimmed = without_trailing_dots(domain->name);
        if (trimmed.empty())
            return false;
        std::string name(trimmed);
        for (char& c : name)
            c = ascii_lower(c);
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
    return in(0x0A000000, 8)      // 10.0.0.0/8
           || in(0x7F000000, 8)   // 127.0.0.0/8
           || in(0xAC100000, 12)  // 172.16.0.0/12
           || in(0xC0A80000, 16)  // 192.168.0.0/16
           || in(0xA9FE0000, 16)  // 169.254.0.0/16
           || in(0x64400000, 10)  // 100.64.0.0/10
           || v == 0 || v == 0xFFFFFFFF;
}

bool is_local_ip(const url::Ipv6& address) {
    const auto& p = address.pieces;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF) {
        // IPv4-mapped: the embedded IPv4 address alone decides.
        return is_local_ip(url::Ipv4{(std::uint32_t{p[6]} << 16) | p[7]});
    }
    bool upper_zero =
        p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0;
    if (upper_zero && (p[7] == 0 || p[7] == 1))
        return true;  // :: and ::1
    if ((p[0] & 0xFE00) == 0xFC00)
        return true;  // fc00::/7
    if ((p[0] & 0xFFC0) == 0xFE80)
        return true;  // fe80::/10
    return false;
}

bool is_local_ip(const url::IpAddress& address) {
    return std::visit([](const auto& a) { return is_local_ip(a); }, address);
}

bool is_local_ip(std::span<const std::uint8_t> address_bytes) {
    auto address = url::ip_from_bytes(address_bytes);
    return !address || is_local_ip(*address);
}

bool is_localhost_name(std::string_view name) {
    constexpr std::string_view localhost = "localhost";
    if (name.size() != localhost.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != localhost[i])
            return false;
    }
    return true;
}

bool allow_local_from_env() {
    const char* value = std::getenv("RUROV_ALLOW_LOCAL");
    return value && std::string_view(value) == "1";
}

}  // namespace rurov::core
