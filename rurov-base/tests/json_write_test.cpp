/*
 * Pins the exact text the JSON writer produces: the forms of numbers, string escapes, and the
 * compact and indented layouts. Expected results are mostly literal strings, so a change of a
 * single character fails. Where text is also read back through json::parse, the check is that
 * writing loses nothing of the value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rurov/base/json.hpp"

namespace json = rurov::json;

namespace {

TEST(JsonWrite, DoublesInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows straddle the switch to exponent form: 1e15 is still written out in digits and 1e16
    // is not, 1e-5 is written out and 1e-6 is not. Whole numbers in digit form keep a ".0",
    // exponent forms such as "1e16" do not.
    const Case cases[] = {
        {3600.0, "3600.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {2.5, "2.5"},
        {-123.456, "-123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.001234, "0.001234"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_double(c.value), c.text);
        // And the text reads back as the same double.
        auto back = json::parse(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        ASSERT_TRUE(back->number().has_value());
        // This comparison holds for 0.0 against -0.0 as well, so the sign of zero is pinned only
        // by the text comparison above.
        EXPECT_EQ(*back->number(), c.value) << c.text;
    }
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
    json::Writer w;
    w.begin_array()
        .f64(std::nan(""))
        .f64(std::numeric_limits<double>::infinity())
        .f64(-std::numeric_limits<double>::infinity())
        .end_array();
    EXPECT_EQ(w.text(), "[null,null,null]");
}

TEST(JsonWrite, StringEscapes) {
    EXPECT_EQ(json::quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json::quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    // The explicit length is needed because the text starts with a NUL, which would otherwise end
    // it at once.
    EXPECT_EQ(json::quote(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
    EXPECT_EQ(json::quote("/\x7f"), "\"/\x7f\"");
    EXPECT_EQ(json::quote("Привет «мир» 😀"), "\"Привет «мир» 😀\"");
    // Escapes at either end and between plain runs, through the writer too.
    EXPECT_EQ(json::quote("\"ab\ncd\\"), R"("\"ab\ncd\\")");
    json::Writer w;
    w.begin_object().key("k\"1").string("x\ty").key("").string("").end_object();
    EXPECT_EQ(w.text(), R"({"k\"1":"x\ty","":""})");
}

TEST(JsonWrite, CompactRecordInCallOrder) {
    json::Writer w;
    // Keys come out as called, "b" before "a", not sorted. The number under "b" is the largest
    // 64-bit unsigned value, which a detour through double would round.
    w.begin_object()
        .key("b")
        .u64(18446744073709551615u)
        .key("a")
        .null()
        .key("list")
        .begin_array()
        .end_array()
        .key("obj")
        .begin_object()
        .end_object()
        .key("n")
        .i64(-3)
        .key("t")
        .boolean(true)
        .key("o")
        .optional_string(std::nullopt)
        .key("s")
        .optional_string(std::string("x"))
        .end_object();
    EXPECT_EQ(
        w.text(),
        R"({"b":18446744073709551615,"a":null,"list":[],"obj":{},"n":-3,"t":true,"o":null,"s":"x"})");
}

TEST(JsonWrite, IndentedLayout) {
    auto v = json::parse(R"([{"a":1,"b":[],"c":{},"d":[true,null]},2])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write(*v, 2),
              "[\n"
              "  {\n"
              "    \"a\": 1,\n"
              "    \"b\": [],\n"
              "    \"c\": {},\n"
              "    \"d\": [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  2\n"
              "]");
    EXPECT_EQ(json::write(json::Value::array(), 2), "[]");
}

TEST(JsonWrite, ValuesRoundTrip) {
    // The first text repeats the key "a", and the third puts the extreme 64-bit integers beside a
    // double just past their range.
    const char* texts[] = {
        R"({"a":[1,-2,2.5,"x\n\u0001",true,false,null],"b":{"c":{"d":[]}},"a":0})",
        R"("\ud83d\ude00")",
        R"([18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0])",
        R"({})",
    };
    for (const char* text : texts) {
        auto v = json::parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        const std::string written = json::write(*v);
        auto back = json::parse(written);
        ASSERT_TRUE(back.has_value()) << written;
        EXPECT_EQ(*back, *v) << written;
        // Writing must settle after one pass: the second text equals the first.
        EXPECT_EQ(json::write(*back), written);
    }
}

}  // namespace
