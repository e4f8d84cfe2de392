#pragma once

// Invariants of one parsed URL, shared by the targets with and without a base.

#include <string>
#include <variant>

#include "check.hpp"
#include "rurov/base/url.hpp"

namespace rurov::fuzz {

// The serialisation put together from the accessors, as the web API defines
// href in terms of them.
[[nodiscard]] inline std::string href_from_parts(const url::Url& u) {
    std::string out = u.protocol();
    if (u.host_value()) {
        out += "//";
        if (!u.username().empty() || !u.password().empty()) {
            out += u.username();
            if (!u.password().empty())
                out += ":" + u.password();
            out += "@";
        }
        out += u.host();
    } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
        out += "/.";
    }
    out += u.pathname();
    if (u.query())
        out += "?" + *u.query();
    if (u.fragment())
        out += "#" + *u.fragment();
    return out;
}

inline void check_parsed_url(const url::Url& u) {
    const std::string href = u.href();

    // Parsing the serialisation gives the same URL back.
    auto again = url::Url::parse(href);
    if (!again)
        invariant_broken("href parses again", __FILE__, __LINE__, href, {});
    FUZZ_CHECK_EQ_TEXT(again->href(), href);
    FUZZ_CHECK(again->scheme() == u.scheme());
    FUZZ_CHECK(again->host_value() == u.host_value());
    FUZZ_CHECK(again->port_number() == u.port_number());
    FUZZ_CHECK(again->query() == u.query());
    FUZZ_CHECK(again->fragment() == u.fragment());

    FUZZ_CHECK_EQ_TEXT(href_from_parts(u), href);

    // The scheme is lowercase ASCII and the special flag agrees with it.
    FUZZ_CHECK(!u.scheme().empty());
    for (char c : u.scheme())
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.');
    FUZZ_CHECK(u.is_special() == url::is_special_scheme(u.scheme()));
    // A default port is never stored.
    if (u.port_number())
        FUZZ_CHECK(url::default_port(u.scheme()) != u.port_number());
    // Special URLs always have a host, and only file URLs an empty one.
    if (u.is_special()) {
        FUZZ_CHECK(u.host_value().has_value());
        if (u.scheme() != "file")
            FUZZ_CHECK(!std::holds_alternative<url::EmptyHost>(*u.host_value()));
        FUZZ_CHECK(!u.has_opaque_path());
    }
    // The serialisation is printable ASCII: everything else is percent-encoded
    // or punycode (spaces stay only inside an opaque path).
    for (unsigned char c : href)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);

    // The host reads back as itself through the host parser.
    if (const auto& host = u.host_value()) {
        const std::string text = url::serialize_host(*host);
        FUZZ_CHECK_EQ_TEXT(text, u.hostname());
        if (!std::holds_alternative<url::EmptyHost>(*host)) {
            auto reparsed = url::parse_host(text, u.is_special());
            if (!reparsed)
                invariant_broken("host parses again", __FILE__, __LINE__, text, {});
            FUZZ_CHECK(*reparsed == *host);
        }
        if (const auto* v4 = std::get_if<url::Ipv4>(&*host)) {
            FUZZ_CHECK(url::parse_ipv4(url::serialize_ipv4(*v4)) == *v4);
            FUZZ_CHECK(url::Ipv4::from_bytes(v4->bytes()) == *v4);
        }
        if (const auto* v6 = std::get_if<url::Ipv6>(&*host)) {
            FUZZ_CHECK(url::parse_ipv6(url::serialize_ipv6(*v6)) == *v6);
            FUZZ_CHECK(url::Ipv6::from_bytes(v6->bytes()) == *v6);
        }
        if (const auto* d = std::get_if<url::Domain>(&*host)) {
            // Domains are stored in their final ASCII form: a second pass changes nothing.
            auto ascii = url::domain_to_ascii(d->name);
            if (!ascii)
                invariant_broken("domain converts again", __FILE__, __LINE__, d->name, {});
            FUZZ_CHECK_EQ_TEXT(*ascii, d->name);
        }
    }

    // Resolving the serialisation against the URL itself changes nothing.
    auto joined = u.join(href);
    if (!joined)
        invariant_broken("href joins against itself", __FILE__, __LINE__, href, {});
    FUZZ_CHECK_EQ_TEXT(joined->href(), href);
}

}  // namespace rurov::fuzz
