/*
 * Runs one table of language tags through iso639_2_language and compares each result with the
 * expected three-letter code, or with nullopt where none is expected.
 */
#include "rurov/media/language.hpp"

#include <gtest/gtest.h>

namespace rurov::media {
namespace {

TEST(Iso6392Language, FromManifestTags) {
    // Where ISO 639-2 has two codes the bibliographic one is expected, so "deu" gives "ger";
    // "und", though a code itself, gives nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"rus", "rus"},
        {"ru", "rus"},
        {"RU", "rus"},
        {"en-US", "eng"},
        {"pt_BR", "por"},
        {" de ", "ger"},
        {"deu", "ger"},
        {"fra", "fre"},
        {"zh-Hans", "chi"},
        {"fil", "fil"},
        {"und", std::nullopt},
        {"", std::nullopt},
        {"xx", std::nullopt},
        {"english", std::nullopt},
        {"e1", std::nullopt},
        {"r-u", std::nullopt},
        {"русский", std::nullopt},
    };
    for (const auto& [tag, code] : cases)
        EXPECT_EQ(iso639_2_language(tag), code) << tag;
}

}  // namespace
}  // namespace rurov::media
