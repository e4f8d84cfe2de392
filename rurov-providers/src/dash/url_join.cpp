// The URL parser reports only success or failure; the DASH messages name the
// reason. The reason is recovered by walking the reference the way the
// parser's state machine splits it (scheme, authority, host, port): every
// failure the parser has sits in one of those steps.

#include "url_join.hpp"

#include <algorithm>

namespace rurov::providers::dash_detail {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_slash(char c, bool special) {
    return c == '/' || (special && c == '\\');
}

// The parser's pre-processing: C0 controls and spaces trimmed, tabs and
// newlines removed.
std::string preprocess(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    std::string out;
    for (char c : s) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (is_digit(c))
            return c - '0';
        c = lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string describe_host_failure(std::string_view host, bool special) {
    if (host.starts_with('['))
        return "invalid IPv6 address";
    if (!special)
        return "invalid domain character";
    if (host.empty())
        return "empty host";
    const auto ascii = url::domain_to_ascii(percent_decode(host));
    if (!ascii)
        return "invalid international domain name";
    for (unsigned char c : *ascii) {
        if (is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F)
            return "invalid domain character";
    }
    if (ascii->empty())
        return "empty host";
    return "invalid IPv4 address";
}

}  // namespace

std::string describe_url_failure(const url::Url* base, std::string_view input) {
    const std::string p = preprocess(input);
    // Scheme.
    std::size_t i = 0;
    std::string scheme;
    if (!p.empty() && is_alpha(p[0])) {
        std::size_t k = 1;
        while (k < p.size() &&
               (is_alpha(p[k]) || is_digit(p[k]) || p[k] == '+' || p[k] == '-' || p[k] == '.'))
            ++k;
        if (k < p.size() && p[k] == ':') {
            std::transform(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k),
                           std::back_inserter(scheme), lower);
            i = k + 1;
        }
    }
    bool special;
    bool authority = false;
    if (scheme.empty()) {
        if (!base)
            return "relative URL without a base";
        if (base->has_opaque_path() && !p.starts_with('#'))
            return "relative URL with a cannot-be-a-base base";
        special = base->is_special();
        if (base->scheme() == "file") {
            authority = p.size() >= 2 && is_slash(p[0], true) && is_slash(p[1], true);
            scheme = "file";
        } else {
            authority = p.size() >= 2 && is_slash(p[0], special) && is_slash(p[1], special);
        }
    } else {
        special = url::is_special_scheme(scheme);
        const auto rest = std::string_view(p).substr(i);
        const bool two_slashes =
            rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special);
        if (scheme == "file") {
            authority = two_slashes;
        } else if (special) {
            authority = two_slashes || !(base && base->scheme() == scheme);
        } else {
            authority = rest.starts_with("//");
        }
    }
    if (!authority)
        return "empty host";  // the path, query and fragment never fail
    while (i < p.size() && is_slash(p[i], special))
        ++i;
    std::size_t end = i;
    while (end < p.size() && !is_slash(p[end], special) && p[end] != '?' && p[end] != '#')
        ++end;
    std::string_view auth = std::string_view(p).substr(i, end - i);
    if (scheme == "file")
        return describe_host_failure(auth, true);

    if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
        auth.remove_prefix(at + 1);
        if (auth.empty())
            return "empty host";
    }
    // Host and port: the first ":" outside brackets.
    bool brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t k = 0; k < auth.size(); ++k) {
        if (auth[k] == '[')
            brackets = true;
        if (auth[k] == ']')
            brackets = false;
        if (auth[k] == ':' && !brackets) {
            colon = k;
            break;
        }
    }
    const auto host = auth.substr(0, colon);
    if (host.empty() && (special || colon != std::string_view::npos))
        return "empty host";
    if (!url::parse_host(host, special))
        return describe_host_failure(host, special);
    if (colon != std::string_view::npos) {
        const auto port = auth.substr(colon + 1);
        std::uint32_t value = 0;
        for (char c : port) {
            if (!is_digit(c))
                return "invalid port number";
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return "invalid port number";
        }
    }
    return "empty host";
}

Result<url::Url, std::string> join_url(const url::Url& base, std::string_view reference) {
    if (auto joined = base.join(reference))
        return std::move(*joined);
    return fail(describe_url_failure(&base, reference));
}

}  // namespace rurov::providers::dash_detail
