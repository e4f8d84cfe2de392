#include "page_text.hpp"

#include <gtest/gtest.h>

#include "rurov/base/json.hpp"

namespace rurov::shell {
namespace {

TEST(AsciiJson, WritesEveryCharacterOutsideAsciiAsAnEscape) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {R"({"ok":[1,"a b"]})", R"({"ok":[1,"a b"]})"},
        {"", ""},
        // Cyrillic, two bytes in UTF-8
        {"{\"t\":\"\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE 1\"}",
         R"({"t":"\u0412\u0438\u0434\u0435\u043e 1"})"},
        // three bytes (the ellipsis), and U+FEFF at the very end
        {"\"a\xE2\x80\xA6\xEF\xBB\xBF\"", R"("a\u2026\ufeff")"},
        // beyond U+FFFF: a surrogate pair
        {"\"\xF0\x9F\x8E\xAC\"", R"("\ud83c\udfac")"},
        // an escape already in the text stays as it was
        {R"("\u0000\n\"")", R"("\u0000\n\"")"},
        // bytes that are not UTF-8: a lone continuation byte, a cut
        // sequence, an overlong form, an encoded surrogate
        {"\"\x80x\"", R"("\ufffdx")"},
        {"\"\xD0\"", R"("\ufffd")"},
        {"\"\xE2\x80x\"", R"("\ufffdx")"},
        {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
        {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ascii_json(c.in), c.out) << c.in;
}

TEST(AsciiJson, TheValueReadBackIsTheOneWritten) {
    const std::string text =
        "{\"ok\":[{\"title\":\"\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE \xE2\x80\x94 "
        "\xF0\x9F\x8E\xAC\",\"path\":\"/tmp/\xD0\xAF.mp4\",\"n\":3}]}";
    const auto before = json::parse(text);
    const auto after = json::parse(ascii_json(text));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace rurov::shell
