// The URL value's own interface beyond the conformance tables: structured
// hosts, ports, address helpers and link resolution.

#include <gtest/gtest.h>

#include "rurov/base/url.hpp"

namespace {

using namespace rurov::url;

TEST(UrlJoin, ResolvesPlaylistLinks) {
    auto base = Url::parse("https://cdn.example.com/hls/master.m3u8?token=abc#t");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"720p/index.m3u8", "https://cdn.example.com/hls/720p/index.m3u8"},
        {"../keys/k.bin", "https://cdn.example.com/keys/k.bin"},
        {"/root.ts", "https://cdn.example.com/root.ts"},
        {"//mirror.example.net/a.ts", "https://mirror.example.net/a.ts"},
        {"?token=def", "https://cdn.example.com/hls/master.m3u8?token=def"},
        {"", "https://cdn.example.com/hls/master.m3u8?token=abc"},
        {"http://other.example/x", "http://other.example/x"},
        {"seg 1.ts", "https://cdn.example.com/hls/seg%201.ts"},
    };
    for (const auto& [link, expected] : cases) {
        auto joined = base->join(link);
        ASSERT_TRUE(joined) << link;
        EXPECT_EQ(joined->href(), expected) << link;
    }
    EXPECT_FALSE(base->join("http://[::1"));
}

TEST(UrlHost, StructuredKinds) {
    auto host_of = [](const char* text) { return Url::parse(text)->host_value(); };
    EXPECT_EQ(host_of("https://EXAMPLE.com/"), Host{Domain{"example.com"}});
    EXPECT_EQ(host_of("http://0x7f.1/"), Host{Ipv4{0x7F000001}});
    EXPECT_EQ(host_of("http://[2001:DB8::1]/"), Host{(Ipv6{{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}})});
    EXPECT_EQ(host_of("foo://Ex%41mple/"), Host{OpaqueHost{"Ex%41mple"}});
    EXPECT_EQ(host_of("file:///etc/hosts"), Host{EmptyHost{}});
    EXPECT_EQ(host_of("file://localhost/etc/hosts"), Host{EmptyHost{}});
    EXPECT_FALSE(host_of("mailto:someone@example.com").has_value());
    EXPECT_FALSE(host_of("foo:/path").has_value());
}

TEST(UrlPort, ExplicitAndDefault) {
    auto a = Url::parse("https://example.com:443/");
    EXPECT_EQ(a->port_number(), std::nullopt);
    EXPECT_EQ(a->port_or_default(), 443);
    EXPECT_EQ(a->href(), "https://example.com/");
    auto b = Url::parse("http://example.com:08080/");
    EXPECT_EQ(b->port_number(), 8080);
    EXPECT_EQ(b->host(), "example.com:8080");
    EXPECT_EQ(Url::parse("foo://h/")->port_or_default(), std::nullopt);
    EXPECT_FALSE(Url::parse("http://example.com:65536/"));
    EXPECT_FALSE(Url::parse("http://example.com:99999999999999999999999/"));
}

TEST(UrlParts, QueryAndFragmentPresence) {
    auto u = Url::parse("http://example.com/p?#");
    EXPECT_EQ(u->query(), std::optional<std::string>(""));
    EXPECT_EQ(u->fragment(), std::optional<std::string>(""));
    EXPECT_EQ(u->search(), "");
    EXPECT_EQ(u->hash(), "");
    EXPECT_EQ(u->href(), "http://example.com/p?#");
    auto v = Url::parse("http://example.com/p");
    EXPECT_FALSE(v->query());
    EXPECT_FALSE(v->fragment());
    EXPECT_TRUE(Url::parse("data:text/plain,hi")->has_opaque_path());
    EXPECT_TRUE(v->is_special());
    EXPECT_EQ(*Url::parse("HTTP://Example.com"), *Url::parse("http://example.com/"));
}

TEST(UrlParts, OpaquePathNeverEndsInABareSpace) {
    EXPECT_EQ(Url::parse("data:a ?b")->href(), "data:a%20?b");
    EXPECT_EQ(Url::parse("sc:a  #c")->pathname(), "a %20");
    EXPECT_EQ(Url::parse("sc:a b#c")->pathname(), "a b");
}

TEST(UrlParts, InvalidUtf8BecomesReplacementCharacter) {
    auto u = Url::parse("http://example.com/a\xFF\xC3?q=\xE2\x82#\xF0\x9F");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->pathname(), "/a%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(u->search(), "?q=%EF%BF%BD");
    EXPECT_EQ(u->hash(), "#%EF%BF%BD");
    EXPECT_FALSE(Url::parse("http://exa\xFFmple.com/"));
}

TEST(IpAddresses, SerialisationCompressesLongestZeroRun) {
    const std::pair<Ipv6, const char*> cases[] = {
        {Ipv6{{0, 0, 0, 0, 0, 0, 0, 0}}, "::"},
        {Ipv6{{0, 0, 0, 0, 0, 0, 0, 1}}, "::1"},
        {Ipv6{{1, 0, 0, 0, 0, 0, 0, 0}}, "1::"},
        {Ipv6{{0, 0, 1, 0, 0, 0, 1, 0}}, "0:0:1::1:0"},
        {Ipv6{{1, 0, 0, 1, 0, 0, 1, 1}}, "1::1:0:0:1:1"},
        {Ipv6{{1, 0, 1, 1, 1, 1, 1, 1}}, "1:0:1:1:1:1:1:1"},
        {Ipv6{{0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0x0f}}, "fe80::abcd:0:0:f"},
    };
    for (const auto& [address, text] : cases) {
        EXPECT_EQ(serialize_ipv6(address), text);
        EXPECT_EQ(parse_ipv6(text), address) << text;
    }
    EXPECT_EQ(serialize_ipv4(Ipv4{0xC0A80001}), "192.168.0.1");
    EXPECT_EQ(serialize_host(Host{Ipv6{{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}}}),
              "[::ffff:102:304]");
}

TEST(IpAddresses, ParsingNotations) {
    EXPECT_EQ(parse_ipv4("0x7f.1"), Ipv4{0x7F000001});
    EXPECT_EQ(parse_ipv4("0177.0.0.1"), Ipv4{0x7F000001});
    EXPECT_EQ(parse_ipv4("2130706433"), Ipv4{0x7F000001});
    EXPECT_EQ(parse_ipv4("1.2.3.4."), Ipv4{0x01020304});
    EXPECT_EQ(parse_ipv4("4294967296"), std::nullopt);
    EXPECT_EQ(parse_ipv4("1.2.3.4.5"), std::nullopt);
    EXPECT_EQ(parse_ipv4("1.256.3.4"), std::nullopt);
    EXPECT_EQ(parse_ipv4("09.1.1.1"), std::nullopt);
    EXPECT_EQ(parse_ipv6("::ffff:1.2.3.4"), (Ipv6{{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}}));
    EXPECT_EQ(parse_ipv6("1:2:3:4:5:6:7:8:9"), std::nullopt);
    EXPECT_EQ(parse_ipv6("1::2::3"), std::nullopt);
    EXPECT_EQ(parse_ipv6("::1.2.3"), std::nullopt);
}

TEST(IpAddresses, NetworkOrderBytes) {
    const std::uint8_t v4[] = {127, 0, 0, 1};
    auto a = ip_from_bytes(v4);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<Ipv4>(*a), Ipv4{0x7F000001});
    EXPECT_EQ(std::get<Ipv4>(*a).bytes(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    const std::uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    auto b = ip_from_bytes(v6);
    ASSERT_TRUE(b);
    EXPECT_EQ(serialize_ip(*b), "2001:db8::1234");
    auto back = std::get<Ipv6>(*b).bytes();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), std::begin(v6)));

    const std::uint8_t odd[] = {1, 2, 3};
    EXPECT_FALSE(ip_from_bytes(odd));
}

TEST(DomainToAscii, MapsAndValidates) {
    EXPECT_EQ(domain_to_ascii("Пример.РФ"), "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(domain_to_ascii("faß.de"), "xn--fa-hia.de");  // non-transitional keeps ß
    EXPECT_EQ(domain_to_ascii("a..b."), "a..b.");           // empty labels allowed
    EXPECT_EQ(domain_to_ascii("-x-.com"), "-x-.com");       // hyphens unchecked
    EXPECT_EQ(domain_to_ascii("xn--a"), std::nullopt);      // undecodable A-label
    EXPECT_EQ(domain_to_ascii("\xC2\xAD"), std::nullopt);   // maps to nothing: empty
    EXPECT_EQ(domain_to_ascii("a\xE2\x80\x8D"
                              "b.com"),
              std::nullopt);  // joiner without context
}

}  // namespace
