#include "rurov/base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rurov/base/text.hpp"

namespace rurov::text {
namespace {

TEST(Shown, EscapesWhatWouldActAndCutsAfterAFewDozenCharacters) {
    const std::string sixty(kShownCodePoints, 'x');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain «текст»", "plain «текст»"},
        {"a\"b\\c", "a\"b\\c"},
        {std::string("\0\t\r\n", 4), "\\0\\t\\r\\n"},
        {"\x01\x1F\x7F", "\\u{1}\\u{1f}\\u{7f}"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0"},  // C1, then a no-break space
        // The bidi formatting characters: marks, embeddings, overrides, isolates.
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u{61c}\\u{200e}\\u{200f}"},
        {"\xE2\x80\xAA\xE2\x80\xAE", "\\u{202a}\\u{202e}"},
        {"\xE2\x81\xA6\xE2\x81\xA9", "\\u{2066}\\u{2069}"},
        // The line and paragraph separators.
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
        {"\xE2\x80\x8D\xE2\x80\xAF", "\xE2\x80\x8D\xE2\x80\xAF"},  // neighbours stay
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {sixty, sixty},
        {sixty + "y", sixty + "…"},
        // Cut by code points, never inside a sequence; escapes do not count.
        {std::string(kShownCodePoints - 1, 'x') + "\xD1\x8F\xD1\x8F",
         std::string(kShownCodePoints - 1, 'x') + "\xD1\x8F…"},
        {std::string(kShownCodePoints - 1, 'x') + "\xE2\x80\xAE" + std::string(1'000'000, '9'),
         std::string(kShownCodePoints - 1, 'x') + "\\u{202e}…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.in), c.out) << c.in.substr(0, 80);
}

TEST(Quoted, PutsTheShownValueInDoubleQuotesWithBackslashes) {
    EXPECT_EQ(text::quoted(""), "\"\"");
    EXPECT_EQ(text::quoted("a\"b\\\n\x01\x7F"), R"("a\"b\\\n\u{1}\u{7f}")");
    EXPECT_EQ(text::quoted("1\xE2\x80\xAE" + std::string(1'000'000, '9')),
              "\"1\\u{202e}" + std::string(kShownCodePoints - 2, '9') + "…\"");
}

TEST(Bounded, CutsALongMessageToItsBoundAndShowsItAsText) {
    EXPECT_EQ(bounded("short", 5), "short");
    EXPECT_EQ(bounded("", 0), "");
    EXPECT_EQ(bounded("abcdef", 5), "ab…");
    EXPECT_EQ(bounded("abcdef", 2), "…");
    // Two-byte letters: the room of 4 bytes holds two; of 5 bytes, still two.
    EXPECT_EQ(bounded("яяяя", 7), "яя…");
    EXPECT_EQ(bounded("яяяя", 8), "яяяя");
    EXPECT_EQ(bounded("яяяяя", 8), "яя…");
    // A line from elsewhere shows as text: its lines and tabs stay, what
    // would act is escaped, and the bound counts the escapes, never cut.
    const struct {
        std::string in;
        std::size_t bound;
        std::string out;
    } lines[] = {
        {"ERROR: a\tb\nc", 100, "ERROR: a\tb\nc"},
        {"\x1B[0;31mERROR\x1B[0m\r", 100, "\\u{1b}[0;31mERROR\\u{1b}[0m\\r"},
        {"\xE2\x80\xAE"
         "fdp.exe",
         100, "\\u{202e}fdp.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C", 100, "\\u{2066}x\\u{2069}\\u{61c}"},
        {"a\xFF\xC3", 100, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ab\xE2\x80\xAE", 10, "ab\\u{202e}"},  // 10 bytes: fits
        {"ab\xE2\x80\xAE"
         "c",
         10, "ab…"},  // the escape is not cut
        {"abcd\xE2\x80\xAE"
         "c",
         12, "abcd…"},
        {"\xE2\x80\xAE", 5, "…"},
    };
    for (const auto& c : lines)
        EXPECT_EQ(bounded(c.in, c.bound), c.out) << c.in;
    for (const std::size_t size :
         {kMessageBytes - 1, kMessageBytes, kMessageBytes + 1, std::size_t{1'000'000}}) {
        for (const std::string& unit :
             {std::string("a"), std::string("я"), std::string("\xF0\x9F\x98\x80")}) {
            std::string message;
            while (message.size() < size)
                message += unit;
            const std::string cut = bounded(message);
            EXPECT_LE(cut.size(), kMessageBytes) << size << " " << unit;
            EXPECT_TRUE(is_valid_utf8(cut)) << size << " " << unit;
            if (message.size() <= kMessageBytes) {
                EXPECT_EQ(cut, message);
            } else {
                EXPECT_TRUE(cut.ends_with("…"));
                EXPECT_GE(cut.size(), kMessageBytes - 3 - unit.size() + 1);
            }
        }
    }
}

}  // namespace
}  // namespace rurov::text
