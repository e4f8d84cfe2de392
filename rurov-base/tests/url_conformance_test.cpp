// The URL parser against the web-platform-tests conformance tables
// (tests/data/urltestdata.json and IdnaTestV2.json; origin in tests/data/README.md).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "rurov/base/url.hpp"

namespace {

using nlohmann::json;
using rurov::url::Url;

// The tables are JavaScript strings, which may hold lone UTF-16 surrogates.
// A browser turns those into U+FFFD before parsing (the USVString
// conversion), and the expectations assume it, so the escapes are rewritten
// the same way before the JSON reader (which refuses them) sees the text.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](std::size_t at) -> long {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
            return -1;
        return std::strtol(text.substr(at + 2, 4).c_str(), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The second condition takes a backslash that ends the text as a plain character, so the
        // look at the next character below stays in range.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        long unit = hex4(i);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            long next = hex4(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
                continue;
            }
        }
        if (high || low) {
            out += "\\uFFFD";
        } else {
            out.append(text, i, 6);
        }
        i += 6;
    }
    return out;
}

// Reads the whole table into memory before parsing, because the surrogate rewrite works on the raw
// text. A file that can't be opened yields empty text, which the JSON reader rejects with an
// exception, so the test fails rather than passing on no rows.
json load_table(const std::string& name) {
    std::ifstream in(std::string(RUROV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return json::parse(replace_lone_surrogates(buffer.str()));
}

// Each object in the table is one case: parse the input, against a base if there is one, then
// either expect failure or compare every listed component.
TEST(UrlConformance, UrlTestData) {
    const json table = load_table("urltestdata.json");
    int cases = 0;
    for (const auto& test : table) {
        if (!test.is_object())
            continue;  // comment line
        ++cases;
        const auto input = test.at("input").get<std::string>();
        SCOPED_TRACE("input: " + input +
                     (test.contains("base") && test["base"].is_string()
                          ? " base: " + test["base"].get<std::string>()
                          : std::string(" no base")));
        std::optional<Url> base;
        // The base may be missing or null. Both mean the input is parsed by itself, and the parser
        // is then handed a null pointer.
        if (test.contains("base") && test["base"].is_string()) {
            auto parsed_base = Url::parse(test["base"].get<std::string>());
            ASSERT_TRUE(parsed_base.has_value()) << "base must parse";
            base = std::move(*parsed_base);
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        if (test.value("failure", false)) {
            // The message is built only when the expectation fails, which is when a value exists,
            // so reading href here is in order.
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            // The row ends here because at() below throws for a missing key, and a failing input
            // has no components to compare.
            continue;
        }
        // Recording the failure and moving on keeps one bad row from hiding the rest, and keeps
        // the empty result from being dereferenced below.
        if (!url) {
            ADD_FAILURE() << "failed to parse, expected " << test.at("href").get<std::string>();
            continue;
        }
        EXPECT_EQ(url->href(), test.at("href").get<std::string>());
        EXPECT_EQ(url->protocol(), test.at("protocol").get<std::string>());
        EXPECT_EQ(url->username(), test.at("username").get<std::string>());
        EXPECT_EQ(url->password(), test.at("password").get<std::string>());
        EXPECT_EQ(url->host(), test.at("host").get<std::string>());
        EXPECT_EQ(url->hostname(), test.at("hostname").get<std::string>());
        EXPECT_EQ(url->port(), test.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), test.at("pathname").get<std::string>());
        EXPECT_EQ(url->search(), test.at("search").get<std::string>());
        EXPECT_EQ(url->hash(), test.at("hash").get<std::string>());
        // A serialised URL parses back to itself.
        auto again = Url::parse(url->href());
        EXPECT_TRUE(again && again->href() == url->href())
            << "does not round-trip: " << url->href();
    }
    // A floor on the number of rows, so that a cut or wrongly shaped table can't pass by having
    // nothing to check.
    EXPECT_GT(cases, 600);
}

// Why parsing fails, on cases of the table that must fail: each failure the
// parser can report, found where the table exercises it.
TEST(UrlConformance, FailureReasons) {
    using rurov::url::ParseError;
    struct Case {
        const char* input;
        const char* base;  // nullptr: no base
        ParseError reason;
    };
    const Case cases[] = {
        {"#", nullptr, ParseError::missing_scheme_non_relative_url},
        {"i", "sc:sd", ParseError::missing_scheme_opaque_base},
        {"a", "about:blank", ParseError::missing_scheme_opaque_base},
        {"http://user:pass@/", "about:blank", ParseError::host_missing},
        {"sc://@/", "about:blank", ParseError::host_missing},
        {"sc://:12/", "about:blank", ParseError::host_missing},
        {"http://?", "about:blank", ParseError::host_missing},
        {"http://f:b/c", "http://example.org/foo/bar", ParseError::port_invalid},
        {"http://foo:-80/", "about:blank", ParseError::port_invalid},
        {"http://f:999999/c", "http://example.org/foo/bar", ParseError::port_out_of_range},
        {"http://f:18446744073709551697/c", "http://example.org/", ParseError::port_out_of_range},
        {"http://\xEF\xB7\x90zyx.com", "http://other.com/", ParseError::domain_to_ascii},
        {"http://a.b.c.xn--pokxncvks", "about:blank", ParseError::domain_to_ascii},
        {"http://example example.com", "http://other.com/", ParseError::domain_invalid_code_point},
        {"http://ho%00st/", "about:blank", ParseError::domain_invalid_code_point},
        {"http://%zz%66%a.com", "http://other.com/", ParseError::domain_invalid_code_point},
        {"sc://a b/", "about:blank", ParseError::host_invalid_code_point},
        {"asdf://%43|/", "about:blank", ParseError::host_invalid_code_point},
        {"http://1.2.3.4.5", "http://other.com/", ParseError::ipv4_too_many_parts},
        {"http://foo.1.2.3.4", "about:blank", ParseError::ipv4_too_many_parts},
        {"http://1.2.3.09", "about:blank", ParseError::ipv4_non_numeric_part},
        {"http://foo.2.3.4", "about:blank", ParseError::ipv4_non_numeric_part},
        {"http://192.168.0.257", "http://other.com/", ParseError::ipv4_out_of_range_part},
        {"http://0x100.2.3.4", "about:blank", ParseError::ipv4_out_of_range_part},
        {"http://4294967296", "http://other.com/", ParseError::ipv4_out_of_range_part},
        {"non-special://[:80/", "about:blank", ParseError::ipv6_unclosed},
        {"http://[:]", "http://other.com/", ParseError::ipv6_invalid_compression},
        {"http://[0:1:2:3:4:5:6:7:8]", "http://example.net/", ParseError::ipv6_too_many_pieces},
        {"https://[0::0::0]", "about:blank", ParseError::ipv6_multiple_compression},
        {"https://[0:0:]", "about:blank", ParseError::ipv6_invalid_code_point},
        {"http://[www.google.com]/", "about:blank", ParseError::ipv6_invalid_code_point},
        {"http://[]", "http://other.com/", ParseError::ipv6_too_few_pieces},
        {"https://[0:1:2:3:4:5:6:7.0.0.0.1]", "about:blank",
         ParseError::ipv4_in_ipv6_too_many_pieces},
        {"http://[::1.2.3.4x]", "http://other.com/", ParseError::ipv4_in_ipv6_invalid_code_point},
        {"https://[0:1.00.0.0.0]", "about:blank", ParseError::ipv4_in_ipv6_invalid_code_point},
        {"https://[0:.0]", "about:blank", ParseError::ipv4_in_ipv6_invalid_code_point},
        {"https://[0:1.290.0.0.0]", "about:blank", ParseError::ipv4_in_ipv6_out_of_range_part},
        {"https://[0:1.23.23]", "about:blank", ParseError::ipv4_in_ipv6_too_few_parts},
    };

    const json table = load_table("urltestdata.json");
    // Looks the case up by input and base together, since the same input can succeed with one base
    // and fail with another. The first matching row decides, and no match counts as not failing,
    // which catches a mistyped case.
    auto is_failure_in_table = [&](const Case& c) {
        for (const auto& test : table) {
            if (!test.is_object() || test.at("input").get<std::string>() != c.input)
                continue;
            const bool has_base = test.contains("base") && test["base"].is_string();
            // The order of the tests matters: the base texts are compared only once both sides are
            // known to have one, so a null c.base is never compared with a string.
            if (has_base != (c.base != nullptr) ||
                (has_base && test["base"].get<std::string>() != c.base))
                continue;
            return test.value("failure", false);
        }
        return false;
    };
    std::set<ParseError> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.input);
        EXPECT_TRUE(is_failure_in_table(c)) << "not a failure case of the table";
        std::optional<Url> base;
        if (c.base) {
            auto parsed_base = Url::parse(c.base);
            ASSERT_TRUE(parsed_base.has_value());
            base = std::move(*parsed_base);
        }
        auto url = Url::parse(c.input, base ? &*base : nullptr);
        // Has to stop the test on success, because error() below may be read only when there is no
        // value.
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(rurov::url::parse_error_name(url.error()),
                  rurov::url::parse_error_name(c.reason));
        EXPECT_EQ(url.error(), c.reason);
        // The set counts a reason once however many cases share it. Its size is compared below
        // with the number of the last enumerator plus one, which relies on the enumerators running
        // from zero without gaps and on ipv4_in_ipv6_too_few_parts being the last.
        seen.insert(c.reason);
    }
    // Every failure the parser reports is pinned by a case above.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(ParseError::ipv4_in_ipv6_too_few_parts) + 1);

    // Every failure of the table has a named reason.
    for (const auto& test : table) {
        // This pass goes over all failing rows, not just the ones picked above. It asks only that
        // the error has a name and a description, not which error it is.
        if (!test.is_object() || !test.value("failure", false))
            continue;
        const auto input = test.at("input").get<std::string>();
        SCOPED_TRACE("input: " + input);
        std::optional<Url> base;
        if (test.contains("base") && test["base"].is_string()) {
            auto parsed_base = Url::parse(test["base"].get<std::string>());
            ASSERT_TRUE(parsed_base.has_value());
            base = std::move(*parsed_base);
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        ASSERT_FALSE(url.has_value());
        EXPECT_FALSE(rurov::url::parse_error_name(url.error()).empty());
        EXPECT_FALSE(rurov::url::describe_parse_error(url.error()).empty());
    }
}

// Characters that would end the host are percent-encoded so that they reach
// the host parser instead of starting a port, path, query or fragment.
std::string encode_host_ending(std::string_view input) {
    // For example, "a/b" becomes "a%2Fb" and reaches the host parser whole, where a bare slash
    // would have left "a" as the host and "/b" as path. Going byte by byte is fine for UTF-8, as
    // the bytes of a multi-byte character never equal these ASCII ones. A percent sign already in
    // the input passes as it is.
    std::string out;
    for (char c : input) {
        switch (c) {
            case ':':
                out += "%3A";
                break;
            case '/':
                out += "%2F";
                break;
            case '?':
                out += "%3F";
                break;
            case '#':
                out += "%23";
                break;
            case '\\':
                out += "%5C";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Puts each input in the host position of an https URL with a fixed path, and compares the host
// that comes out with the table's output.
TEST(UrlConformance, IdnaTestV2) {
    const json table = load_table("IdnaTestV2.json");
    int cases = 0;
    for (const auto& test : table) {
        if (!test.is_object())
            continue;
        const auto input = test.at("input").get<std::string>();
        if (input.empty())
            continue;  // "https:///x" has a host of "x", not an empty one
        ++cases;
        SCOPED_TRACE("input: " + input);
        auto url = Url::parse("https://" + encode_host_ending(input) + "/x");
        // Both sides are optional so that one comparison covers all outcomes: an empty host means
        // parsing failed, an empty expectation means it should have. Two empties match, and a
        // failure on just one side shows up as a mismatch.
        std::optional<std::string> host;
        if (url)
            host = url->host();
        std::optional<std::string> expected;
        // An output that is not a string marks an input that must be refused.
        if (test.at("output").is_string())
            expected = test["output"].get<std::string>();
        EXPECT_EQ(host, expected);
        // When either side is empty there is nothing more to compare, and a disagreement has
        // already been reported above.
        if (url && expected) {
            EXPECT_EQ(url->hostname(), *expected);
            EXPECT_EQ(url->href(), "https://" + *expected + "/x");
        }
    }
    // As with the other table, a minimum count guards against a run over too few rows.
    EXPECT_GT(cases, 1000);
}

}  // namespace
