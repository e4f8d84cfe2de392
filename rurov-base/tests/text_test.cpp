/*
 * Table tests for the text helpers: UTF-8 checking, repair and decoding, ASCII case and number
 * parsing, percent-decoding, and cutting or splitting by code points and white space. The UTF-8
 * rows run each input through the validator, both repair modes and the step decoder, so these must
 * agree on where an ill-formed unit ends. Many rows hold ill-formed bytes, which the cutting,
 * trimming and splitting helpers must pass through unchanged.
 */
#include "rurov/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rurov::text {
namespace {

TEST(Text, Utf8Table) {
    // Input bytes; well-formed?; repaired with U+FFFD per maximal subpart;
    // repaired by dropping.
    struct Case {
        std::string bytes;
        bool valid;
        std::string replaced;
        std::string dropped;
    };
    const std::string r(kReplacement);
    // The number of replacements shows how far a broken sequence still counts as one unit. E2 82
    // is a proper start of a three-byte form, so it gives one U+FFFD. In E0 80 80 the second byte
    // can't follow E0, so E0 stands alone and each 80 is a further unit, giving three.
    const Case cases[] = {
        {"", true, "", ""},
        {"plain", true, "plain", "plain"},
        {"\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80"},  // Я € 😀
        {"a\xFF"
         "b",
         false, "a" + r + "b", "ab"},                    // never a lead byte
        {"\xC0\xAF", false, r + r, ""},                  // overlong: two subparts
        {"\xE0\x80\x80", false, r + r + r, ""},          // overlong three-byte form
        {"\xED\xA0\x80", false, r + r + r, ""},          // surrogate D800
        {"\xF4\x90\x80\x80", false, r + r + r + r, ""},  // past U+10FFFF
        {"\xE2\x82", false, r, ""},                      // cut short: one subpart
        {"\xF0\x9F\x98"
         "x",
         false, r + "x", "x"},           // cut short before ASCII
        {"\x80\x80", false, r + r, ""},  // lone continuations
        {"\xEF\xBF\xBD", true, r, r},    // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(repair_utf8(c.bytes), c.replaced);
        EXPECT_EQ(repair_utf8(c.bytes, InvalidUtf8::drop), c.dropped);
        // Decoding step by step takes the same units as the repair.
        std::string rebuilt;
        for (std::size_t i = 0; i < c.bytes.size();) {
            const Utf8Step step = decode_utf8(std::string_view(c.bytes).substr(i));
            // A step of zero bytes would leave i where it is and the loop would never end, so the
            // test stops here instead.
            ASSERT_GE(step.length, 1u);
            if (step.valid) {
                append_utf8(rebuilt, step.code_point);
            } else {
                // An ill-formed unit also reports U+FFFD as its code point, the same code point a
                // genuine EF BF BD decodes to. Only the valid flag tells the two apart.
                EXPECT_EQ(step.code_point, U'\uFFFD');
                rebuilt += r;
            }
            i += step.length;
        }
        EXPECT_EQ(rebuilt, c.replaced);
    }
}

TEST(Text, AsciiAndPercentTable) {
    EXPECT_EQ(ascii_lower("HeLLo-Ä\xC3\x84"), "hello-Ä\xC3\x84");  // only ASCII letters change
    EXPECT_EQ(ascii_upper("mp4a.40.2"), "MP4A.40.2");
    EXPECT_TRUE(ascii_iequal("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequal("Referer", "Referrer"));
    EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
    EXPECT_TRUE(ascii_iends_with("clip.MP4", ".mp4"));
    // The suffix is longer than the text here, which must give false rather than a read before the
    // start.
    EXPECT_FALSE(ascii_iends_with("mp4", ".mp4"));
    EXPECT_TRUE(is_printable_ascii_or_tab("video/mp4;\tcodecs=\"avc1\" ~"));
    // The last string needs its length spelled out so that the NUL and the "b" after it are part
    // of it.
    for (const std::string& bad : {std::string("a\x7F"), std::string("a\nb"),
                                   std::string("\xC3\xA9"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_printable_ascii_or_tab(bad)) << testing::PrintToString(bad);
    for (char c : std::string("0123456789"))
        EXPECT_TRUE(is_ascii_digit(c));
    EXPECT_TRUE(is_ascii_digit(U'7'));
    EXPECT_FALSE(is_ascii_digit(U'\uFF17'));  // fullwidth 7
    EXPECT_EQ(ascii_lower(U'Q'), U'q');
    EXPECT_EQ(ascii_upper(U'q'), U'Q');
    EXPECT_EQ(ascii_lower(U'\u0130'), U'\u0130');  // only ASCII letters change
    EXPECT_EQ(ascii_upper(U'\u00E9'), U'\u00E9');
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('B'), 11);
    EXPECT_EQ(hex_digit_value('g'), -1);

    // The result type sets the limit: the largest 64-bit value fits here, while 4294967296 below
    // is one more than 32 bits hold and gives nullopt. Leading zeros are allowed, signs and blanks
    // are not.
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_decimal<std::uint32_t>("007"), 7u);
    for (const std::string_view bad : {"", "+1", "-1", " 1", "1 ", "1e3", "0x1", "4294967296"})
        EXPECT_EQ(parse_decimal<std::uint32_t>(bad), std::nullopt) << bad;

    // In "%%41" the first percent sign is followed by "%4", which is not two hex digits, so it
    // alone is kept. Decoding goes on at the second one, where %41 is "A", and the result is "%A".
    const std::pair<std::string, std::string> percent[] = {
        {"a%20b", "a b"}, {"%D0%AF", "\xD0\xAF"}, {"%zz%", "%zz%"},  // not two hex digits: kept
        {"100%", "100%"}, {"%4", "%4"},           {"%2f%2F", "//"},
        {"%FF", "\xFF"},  // any byte; no UTF-8 check here
        {"%%41", "%A"},
    };
    for (const auto& [in, out] : percent)
        EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(FirstCodePoints, NeverCutsASequence) {
    const struct {
        std::string_view in;
        std::size_t max;
        std::string_view out;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"abc", 0, ""},
        {"\xD1\x8F\xD1\x8F\xD1\x8F", 2, "\xD1\x8F\xD1\x8F"},  // two-byte letters
        {"a\xF0\x9F\x98\x80"
         "b",
         2, "a\xF0\x9F\x98\x80"},  // an emoji kept whole
        {"a\xF0\x9F\x98\x80"
         "b",
         1, "a"},                               // or left out whole
        {"\xFF\xFEx", 2, "\xFF\xFE"},           // an ill-formed byte is one
        {"a\xF0\x9F\x98", 2, "a\xF0\x9F\x98"},  // a cut tail counts as one
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_code_points(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(TrimWhiteSpace, TakesUnicodeWhiteSpaceFromBothEndsOnly) {
    // The limit counts on white space by code point, so the two bytes of C2 A0 go together. A lone
    // C2 at the end is no such character and stops the trimming, as does a stray 80 at the start.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"word", "word"},
        {"  two words \n", "two words"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break and ideographic space
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // not White_Space
        {"\x80 x \xC2", "\x80 x \xC2"},                              // ill-formed ends stay
        {" \xFF ", "\xFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(SplitWords, CutsAtRunsOfUnicodeWhiteSpace) {
    using Words = std::vector<std::string_view>;
    // Runs of white space make one cut, and those at either end add no empty words, so a blank
    // input gives an empty list.
    const struct {
        std::string_view in;
        Words out;
    } cases[] = {
        {"", {}},
        {" \t\n", {}},
        {"one", {"one"}},
        {"  ffmpeg version  6.1\r\n", {"ffmpeg", "version", "6.1"}},
        {"a\xE2\x80\x83"
         "b\xC2\xA0"
         "c",
         {"a", "b", "c"}},            // em space, no-break space
        {"x\xFF y", {"x\xFF", "y"}},  // ill-formed bytes stay in their word
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_words(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rurov::text
