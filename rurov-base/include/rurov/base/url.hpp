#pragma once

// Web addresses parsed and serialised the way browsers do (the WHATWG URL
// living standard): special and non-special schemes, domain / IPv4 / IPv6 /
// opaque hosts, percent-encoding, IDNA to ASCII, and resolution against a base.
//
// Every function here is pure and thread-safe; a Url is a plain value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::url {

namespace detail {
class Parser;
}

// An IPv4 address as one number in host order: 127.0.0.1 is 0x7F000001.
struct Ipv4 {
    std::uint32_t value = 0;

    // Network-order bytes, as in in_addr.
    [[nodiscard]] std::array<std::uint8_t, 4> bytes() const;
    [[nodiscard]] static Ipv4 from_bytes(std::span<const std::uint8_t, 4> bytes);

    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// An IPv6 address as eight 16-bit pieces, most significant first.
struct Ipv6 {
    std::array<std::uint16_t, 8> pieces{};

    // Network-order bytes, as in in6_addr.
    [[nodiscard]] std::array<std::uint8_t, 16> bytes() const;
    [[nodiscard]] static Ipv6 from_bytes(std::span<const std::uint8_t, 16> bytes);

    friend bool operator==(const Ipv6&, const Ipv6&) = default;
};

using IpAddress = std::variant<Ipv4, Ipv6>;

// Address from raw network-order bytes: 4 bytes give IPv4, 16 give IPv6,
// any other length gives nothing.
[[nodiscard]] std::optional<IpAddress> ip_from_bytes(std::span<const std::uint8_t> bytes);

// A domain of a special URL, already lowercased and in its ASCII (punycode) form.
struct Domain {
    std::string name;
    friend bool operator==(const Domain&, const Domain&) = default;
};

// The host of a non-special URL, percent-encoded as written ("opaque host").
struct OpaqueHost {
    std::string text;
    friend bool operator==(const OpaqueHost&, const OpaqueHost&) = default;
};

// The empty host, as in "file:///x" or "foo://".
struct EmptyHost {
    friend bool operator==(const EmptyHost&, const EmptyHost&) = default;
};

using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// Dotted decimal, "127.0.0.1".
[[nodiscard]] std::string serialize_ipv4(Ipv4 address);
// Lowercase hex with the longest run (two or more) of zero pieces compressed
// to "::", without brackets: "::1", "2001:db8::8:1".
[[nodiscard]] std::string serialize_ipv6(const Ipv6& address);
[[nodiscard]] std::string serialize_ip(const IpAddress& address);
// A host as it appears in a URL: IPv6 in brackets, the others as text.
[[nodiscard]] std::string serialize_host(const Host& host);

// The standard's IPv4 parser (decimal, octal "0" and hex "0x" parts; one to
// four parts). Nothing when the text is not an IPv4 address or is out of range.
[[nodiscard]] std::optional<Ipv4> parse_ipv4(std::string_view input);
// The standard's IPv6 parser, text without brackets ("::1", "::ffff:1.2.3.4").
[[nodiscard]] std::optional<Ipv6> parse_ipv6(std::string_view input);
// The host parser: `input` is the still percent-encoded host text of a URL
// (IPv6 in brackets). `special` selects domain parsing rather than an opaque host.
[[nodiscard]] std::optional<Host> parse_host(std::string_view input, bool special);
// Domain to ASCII (UTS #46 non-transitional, hyphens unchecked, bidi and
// joiner rules checked, no STD3 rules, no DNS length limits). Nothing on failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain_utf8);

// True for http, https, ws, wss, ftp and file.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for the special schemes that have one.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Why parsing failed: the standard's validation errors that end parsing.
enum class ParseError : std::uint8_t {
    // No scheme, and no base to resolve against ("example.com/x").
    missing_scheme_non_relative_url,
    // No scheme, and the base has an opaque path ("x" against "mailto:a").
    missing_scheme_opaque_base,
    // A special URL, or credentials, without a host ("http://", "http://u@/").
    host_missing,
    // A port with something other than digits ("http://h:8x/").
    port_invalid,
    // A port above 65535.
    port_out_of_range,
    // The domain does not convert to ASCII ("xn--a.com").
    domain_to_ascii,
    // The ASCII domain holds a forbidden code point ("a<b", "a%00b").
    domain_invalid_code_point,
    // An opaque host holds a forbidden code point ("foo://a b/").
    host_invalid_code_point,
    // A host ending in a number is an IPv4 address with more than four parts.
    ipv4_too_many_parts,
    // ... with a part that is no decimal, octal or hex number.
    ipv4_non_numeric_part,
    // ... with a part too large for its place ("1.2.3.256").
    ipv4_out_of_range_part,
    // "[" without the closing "]".
    ipv6_unclosed,
    // A leading single ":" ("[:1]").
    ipv6_invalid_compression,
    // More than eight pieces.
    ipv6_too_many_pieces,
    // "::" more than once.
    ipv6_multiple_compression,
    // A code point that is no hex digit, ":" or "." where it stands.
    ipv6_invalid_code_point,
    // Fewer than eight pieces without "::".
    ipv6_too_few_pieces,
    // A trailing IPv4 address after more than six pieces.
    ipv4_in_ipv6_too_many_pieces,
    // A trailing IPv4 address with a code point out of place (leading zero included).
    ipv4_in_ipv6_invalid_code_point,
    // ... with a part above 255.
    ipv4_in_ipv6_out_of_range_part,
    // ... with fewer than four parts.
    ipv4_in_ipv6_too_few_parts,
};

// The standard's name of the failure: "missing-scheme-non-relative-URL",
// "port-invalid", "IPv6-unclosed", ... (both missing-scheme cases share one).
[[nodiscard]] std::string_view parse_error_name(ParseError error);
// A short description by the step that failed, in the user's words, as the
// refusals show it after their own text and ": ": "в адресе нет имени
// сервера", "неверный номер порта", "неверный адрес IPv6", ...
[[nodiscard]] std::string_view describe_parse_error(ParseError error);

// One parsed URL. The accessors named like the web API (href, protocol, host,
// hostname, port, pathname, search, hash) return exactly what browsers'
// URL objects return. A default-constructed Url is an empty placeholder, not
// a URL; only parse() and join() make real ones.
class Url {
  public:
    // Parses `input` (UTF-8) against an optional base URL; when the
    // standard's parser fails, the validation error that ended it.
    [[nodiscard]] static Result<Url, ParseError> parse(std::string_view input,
                                                       const Url* base = nullptr);

    // Resolves a link against this URL: parse(relative, this).
    [[nodiscard]] Result<Url, ParseError> join(std::string_view relative) const;

    // The full serialisation.
    [[nodiscard]] std::string href() const;
    // The scheme followed by ":".
    [[nodiscard]] std::string protocol() const;
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    // hostname plus ":" and the port when the URL has a port.
    [[nodiscard]] std::string host() const;
    // The serialised host (IPv6 in brackets), "" without a host.
    [[nodiscard]] std::string hostname() const;
    // The port in decimal, "" when absent (a scheme's default port is never stored).
    [[nodiscard]] std::string port() const;
    // The path; for an opaque path ("mailto:x") the path text itself.
    [[nodiscard]] std::string pathname() const;
    // "?" and the query, or "" when the query is absent or empty.
    [[nodiscard]] std::string search() const;
    // "#" and the fragment, or "" when the fragment is absent or empty.
    [[nodiscard]] std::string hash() const;

    // Lowercase scheme without ":".
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] bool is_special() const;
    // The structured host; nothing for URLs without a host ("mailto:x", "foo:/x").
    [[nodiscard]] const std::optional<Host>& host_value() const { return host_; }
    // The explicit port, never the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port_number() const { return port_; }
    // The explicit port, else the scheme's default, else nothing.
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
    // The raw query and fragment (percent-encoded, without "?" / "#"); an
    // empty but present one ("x?") is an empty string, not nothing.
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }

    // Equal when the serialisations are equal.
    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

  private:
    friend class detail::Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    // Segments of a hierarchical path; for an opaque path, its single text.
    std::vector<std::string> path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace rurov::url
