// The URL parser against the web-platform-tests conformance tables
// (tests/data/urltestdata.json and IdnaTestV2.json; origin in tests/data/README.md).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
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

json load_table(const std::string& name) {
    std::ifstream in(std::string(RUROV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return json::parse(replace_lone_surrogates(buffer.str()));
}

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
        if (test.contains("base") && test["base"].is_string()) {
            base = Url::parse(test["base"].get<std::string>());
            ASSERT_TRUE(base.has_value()) << "base must parse";
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        if (test.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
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
    EXPECT_GT(cases, 600);
}

// Characters that would end the host are percent-encoded so that they reach
// the host parser instead of starting a port, path, query or fragment.
std::string encode_host_ending(std::string_view input) {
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
        std::optional<std::string> host;
        if (url)
            host = url->host();
        std::optional<std::string> expected;
        if (test.at("output").is_string())
            expected = test["output"].get<std::string>();
        EXPECT_EQ(host, expected);
        if (url && expected) {
            EXPECT_EQ(url->hostname(), *expected);
            EXPECT_EQ(url->href(), "https://" + *expected + "/x");
        }
    }
    EXPECT_GT(cases, 1000);
}

}  // namespace
