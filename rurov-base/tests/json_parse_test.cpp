/*
 * Checks how JSON text is turned into values or refused, byte by byte. Malformed texts run from
 * one table through both parse() and the streamed parse_elements(), which must report equal
 * errors, while valid texts are compared with values built by hand. Positions are part of the
 * contract: messages carry a line and column, values carry byte offsets into the source. The later
 * tests push on limits: number range, nesting depth, truncated text, altered bytes and inputs of
 * several megabytes. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rurov/base/json.hpp"

namespace json = rurov::json;

namespace {

// The message is the complete text including its "at line L column C" ending, so a change in where
// the parser stops breaks a case just as a change of wording does.
struct SyntaxCase {
    std::string text;
    std::string message;
};

class JsonSyntaxError : public testing::TestWithParam<SyntaxCase> {};

// Runs once for each SyntaxCase listed in the INSTANTIATE_TEST_SUITE_P below; the text is streamed
// into every assertion because the generated test names carry only an index.
TEST_P(JsonSyntaxError, IsRefusedWithPosition) {
    const auto& c = GetParam();
    auto v = json::parse(c.text);
    // ASSERT rather than EXPECT: error() is read on the following lines and is meaningful only
    // when the parse was refused.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_TRUE(v.error().has_position());
    // The streamed reading refuses the same texts in the same words.
    auto streamed = json::parse_elements(c.text, 4, [](const json::Value*) {});
    ASSERT_FALSE(streamed.has_value()) << c.text;
    // Compares the whole error objects, not just their messages, so the two readings must agree on
    // all that error equality covers.
    EXPECT_EQ(streamed.error(), v.error()) << c.text;
}

// A top-level array streamed: each element as parse() reads it, in order,
// and none kept; an element of more values than the bound is checked but not
// handed over; a top-level object is checked and comes back empty.
TEST(JsonParseElements, HandsOverEachElementAndKeepsNone) {
    // With the bound of 4, the first element sits exactly on it: the object, its array and two
    // numbers make 4 values, and it is still handed over. Containers count as values too, so [[3]]
    // is 3, while a long string is 1 whatever its length.
    const std::string text =
        R"( [ {"a":[1,2]}, "a long string is one value" , [[3]], {"b":[1,2,3,4]}, 7 ] )";
    const auto whole = json::parse(text);
    ASSERT_TRUE(whole.has_value());
    // Holds a copy of each element, with nullopt standing for a null pointer. The copies are
    // needed because the returned array is empty and leaves nothing to compare afterwards.
    std::vector<std::optional<json::Value>> seen;
    auto top = json::parse_elements(text, 4, [&](const json::Value* v) {
        seen.push_back(v != nullptr ? std::optional<json::Value>(*v) : std::nullopt);
    });
    ASSERT_TRUE(top.has_value()) << top.error().message;
    EXPECT_TRUE(top->is_array());
    EXPECT_TRUE(top->as_array()->empty());
    // Although emptied, the returned array still spans the text from its opening to its closing
    // bracket, the same as the one parse() builds.
    EXPECT_EQ(top->begin_offset(), whole->begin_offset());
    EXPECT_EQ(top->end_offset(), whole->end_offset());
    const auto& items = *whole->as_array();
    // The sizes match because the oversized element still causes a call, with null. Without that
    // call the later elements would shift and index i would no longer name the same element in
    // both lists.
    ASSERT_EQ(seen.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 3) {
            EXPECT_FALSE(seen[i].has_value());  // six values, over the bound
            continue;
        }
        ASSERT_TRUE(seen[i].has_value()) << i;
        EXPECT_EQ(*seen[i], items[i]) << i;
        // Offsets need their own checks since equality does not look at them: further down, a
        // parsed object that ends at offset 25 equals a freshly made empty one.
        EXPECT_EQ(seen[i]->begin_offset(), items[i].begin_offset()) << i;
        EXPECT_EQ(seen[i]->end_offset(), items[i].end_offset()) << i;
    }

    int calls = 0;
    // This object holds 7 values, more than the bound of 4, and is still accepted: the bound
    // decides what is handed over, not what is valid. The callback stays silent because members of
    // a top-level object are not elements.
    auto object = json::parse_elements(R"({"a":[1,2,3],"b":{"c":1}})", 4,
                                       [&](const json::Value*) { ++calls; });
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, json::Value::object());
    // The text is 25 bytes long, so the end offset points one past the closing brace.
    EXPECT_EQ(object->end_offset(), 25u);
    EXPECT_EQ(calls, 0);
    // A top-level scalar, unlike an object or array, comes back with its value intact.
    auto scalar = json::parse_elements(" 5 ", 4, [&](const json::Value*) { ++calls; });
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(*scalar, json::Value(5));
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntaxError,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"{\"a\":1}x", "trailing characters at line 1 column 8"},
        SyntaxCase{"{\"a\":1} {}", "trailing characters at line 1 column 9"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"ab\":\"c\"", "EOF while parsing an object at line 1 column 9"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"True", "expected value at line 1 column 1"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.a", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1ea", "invalid number at line 1 column 3"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{
            "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{
            "\"a\nb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        SyntaxCase{"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        SyntaxCase{"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        SyntaxCase{"[\n", "EOF while parsing a list at line 2 column 0"},
        SyntaxCase{"[\r\n1,\n\n2 3]", "expected `,` or `]` at line 4 column 3"}));

// A reader of one tool's output may let half of a surrogate pair stand for
// U+FFFD; everything else stays as strict as without the option.
TEST(JsonParse, LoneSurrogatesAsReplacementWhenAsked) {
    // The option is off by default, as the table above shows by refusing lone halves with plain
    // parse().
    const json::ParseOptions lenient{.lone_surrogates_as_replacement = true};
    // U+FFFD in UTF-8, three bytes.
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<const char*, std::string> read[] = {
        {"\"\\ud83d\"", r},
        {"\"a\\uDC00b\"", "a" + r + "b"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\\ud83d\\ude00\"", r + "\xF0\x9F\x98\x80"},
        {"\"\\uD800\\u0041\"", r + "A"},
        {"\"\\uD800\\n\"", r + "\n"},
        {"\"\\uD800x\"", r + "x"},
        {"\"\\ude00\\ud83d\"", r + r},
    };
    for (const auto& [text, expected] : read) {
        auto v = json::parse(text, lenient);
        ASSERT_TRUE(v) << text << ": " << v.error().message;
        ASSERT_NE(v->as_string(), nullptr) << text;
        EXPECT_EQ(*v->as_string(), expected) << text;
        if (expected.size() == 4 && expected != r)
            continue;  // a whole pair, which strict reading takes as well
        EXPECT_FALSE(json::parse(text)) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"\"\\uD800\\uZZZZ\"", "invalid escape at line 1 column 13"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\uD800\\u12", "EOF while parsing a string at line 1 column 11"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    };
    for (const auto& [text, message] : refused) {
        auto v = json::parse(text, lenient);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message, message) << text;
    }
}

TEST(JsonParse, KeepsScalarsExactly) {
    struct Case {
        std::string text;
        json::Value expected;
    };
    // The number cases sit on the borders between kinds. 18446744073709551615 is the largest
    // uint64 and stays an integer; one more becomes a double. The smallest int64 stays an integer;
    // one less becomes a double. A fraction or exponent makes a double even when the value is
    // whole, as with 5.0 and 1e3, and 1e-400 underflows to 0.0 without an error.
    const Case cases[] = {
        {"null", json::Value()},
        {"true", json::Value(true)},
        {" false ", json::Value(false)},
        {"0", json::Value(std::uint64_t{0})},
        {"18446744073709551615", json::Value(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", json::Value(18446744073709551616.0)},
        {"-1", json::Value(std::int64_t{-1})},
        {"-9223372036854775808", json::Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", json::Value(-9223372036854775809.0)},
        {"1e3", json::Value(1000.0)},
        {"5.0", json::Value(5.0)},
        {"-2.5E-3", json::Value(-0.0025)},
        {"1e-400", json::Value(0.0)},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", json::Value("\"\\/\b\f\n\r\t")},
        {"\"\\u0000\"", json::Value(std::string(1, '\0'))},
        {"\"\\u00e9\\u20AC\"", json::Value("é€")},
        {"\"\\uD83D\\uDE00\"", json::Value("\xf0\x9f\x98\x80")},
        {"\"Привет\"", json::Value("Привет")},
        {"[]", json::Value::array()},
        {"{}", json::Value::object()},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
        // The kind is pinned besides the value, because a reader of records treats 5 and 5.0
        // differently.
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
        EXPECT_EQ(*v, c.expected) << c.text;
    }
}

TEST(JsonParse, HugeNumbers) {
    // A one and 400 zeros, far above the largest double of about 1.8e308. The refusal is at column
    // 401, the last digit, so the number is read to its end before its range is judged.
    const std::string big = "1" + std::string(400, '0');
    auto overflow = json::parse(big);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message, "number out of range at line 1 column 401");

    // Extremes that must still be accepted: 301 digits fit a double, vanishing values become 0.0,
    // and exponents too long for any built-in integer are handled by their meaning. A zero
    // mantissa stays zero under a huge exponent, and 25 nines round to 1e25.
    const std::pair<std::string, double> cases[] = {
        {"1" + std::string(300, '0'), 1e300}, {"0." + std::string(100'000, '0') + "1", 0.0},
        {"1e-99999999999999999999", 0.0},     {"0e99999999999999999999", 0.0},
        {"-" + std::string(25, '9'), -1e25},
    };
    for (const auto& [text, expected] : cases) {
        auto v = json::parse(text);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        ASSERT_EQ(v->kind(), json::Kind::floating);
        EXPECT_EQ(*v->as_double(), expected);
    }
    // The counterpart of the zero mantissa: with a nonzero one the same exponent overflows. Column
    // 23 is the last digit: one bracket, "1e" and twenty nines.
    auto exp = json::parse("[1e99999999999999999999]");
    ASSERT_FALSE(exp.has_value());
    EXPECT_EQ(exp.error().message, "number out of range at line 1 column 23");
}

// An integer kind cannot hold the sign of zero, so "-0" has to become a double. The sign bit is
// tested because -0.0 compares equal to 0.0.
TEST(JsonParse, NegativeZeroIsADouble) {
    auto v = json::parse("-0");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->kind(), json::Kind::floating);
    EXPECT_TRUE(std::signbit(*v->as_double()));
}

// Nothing is merged or sorted while parsing; it is left to later code to object to a repeated key.
TEST(JsonParse, KeepsMembersInOrderWithDuplicatesAndPositions) {
    const std::string text = "{\"b\":1, \"a\":[true], \"b\":null}";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    const auto& members = *v->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // Offsets count from 0 and ends are exclusive: the key "b" with its quotes takes bytes 1 to 3,
    // hence 4. The array [true] starts at 12 and, being 6 bytes long, ends at 18.
    EXPECT_EQ(members[0].key_end, 4u);
    EXPECT_EQ(members[1].value.begin_offset(), 12u);
    EXPECT_EQ(members[1].value.end_offset(), 18u);
    EXPECT_EQ(v->begin_offset(), 0u);
    EXPECT_EQ(v->end_offset(), text.size());
    // Of two members with the same key find() returns the first, here the 1 and not the null; an
    // unknown key gives a null pointer.
    EXPECT_EQ(v->find("b")->kind(), json::Kind::unsigned_integer);
    EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonParse, NestingIsLimited) {
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(json::parse(ok).has_value());

    // One level too many, with no closing brackets: depth is judged as a bracket opens, so the
    // limit is reported and not the end of the text. Column 128 is the first bracket over the
    // limit.
    const std::string deep(json::kMaxDepth + 1, '[');
    auto v = json::parse(deep);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 128");

    // Objects count towards the same limit. Each level is 5 bytes, so 127 levels take 635 and the
    // brace of level 128 is at column 636.
    const std::string objects = [] {
        std::string s;
        for (int k = 0; k < 200; ++k)
            s += "{\"a\":";
        return s;
    }();
    auto o = json::parse(objects);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message, "recursion limit exceeded at line 1 column 636");

    // The same column as for the shorter text: parsing stops at the limit, so the stack used does
    // not grow with the input.
    auto huge = json::parse(std::string(100'000, '['));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message, "recursion limit exceeded at line 1 column 128");
}

// The last byte closes the outer object, so no proper prefix is a complete document. The text
// mixes escapes, a surrogate pair, numbers and literals so that cuts fall inside each of them.
TEST(JsonParse, TruncationAtEveryLengthIsRefusedWithoutCrash) {
    const std::string text =
        "{\"a\":[1,-2.5e3,\"x\\u00e9\\uD83D\\uDE00\"],\"b\":{\"c\":null,\"d\":true,\"e\":false}}";
    ASSERT_TRUE(json::parse(text).has_value());
    for (std::size_t n = 0; n < text.size(); ++n) {
        auto v = json::parse(text.substr(0, n));
        EXPECT_FALSE(v.has_value()) << n;
    }
}

TEST(JsonParse, ArbitraryBytesNeverCrash) {
    // Every byte value at every position of a small document.
    const std::string base = "{\"k\":[\"v\",1.5,null]}";
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
        for (int b = 0; b < 256; ++b) {
            std::string s = base;
            s[pos] = static_cast<char>(b);
            // Success is allowed, since some replacements keep the document valid, such as another
            // letter in the key. What is required is that a refusal says where.
            auto v = json::parse(s);
            if (!v) {
                EXPECT_TRUE(v.error().has_position());
            }
        }
    }
}

// Size alone is no ground for refusal, in contrast to depth: first many small elements, then one
// string of eight million bytes.
TEST(JsonParse, HugeInputParses) {
    std::string text = "[";
    const int count = 200'000;
    for (int k = 0; k < count; ++k) {
        if (k > 0)
            text += ',';
        text += "{\"id\":\"" + std::to_string(k) + "\",\"n\":" + std::to_string(k) + "}";
    }
    text += "]";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_array()->size(), static_cast<std::size_t>(count));

    const std::string long_string = "\"" + std::string(8'000'000, 'a') + "\"";
    auto s = json::parse(long_string);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->as_string()->size(), 8'000'000u);
}

}  // namespace
