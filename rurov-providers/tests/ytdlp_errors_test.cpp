/*
 * Feeds yt-dlp's error output, from sample files or literals, to classify_ytdlp_error and compares
 * the ProviderError that comes back. The cases follow the classification in stages: which line is
 * picked, what is trimmed from it, which category wins when several fit, and how letter case is
 * treated. Where no category fits, the expected error is unsupported, with the message in the
 * reason and the picked line kept as a diagnostic step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "rurov/providers/ytdlp_errors.hpp"

namespace rurov::providers {
namespace {

using core::ProviderError;

// The hints are expected word for word, since the comparison takes in the reason text. A change of
// wording in the classifier has to be repeated here.
constexpr const char* kBotHint =
    "YouTube временно просит подтвердить, что вы не робот - так бывает после частых запросов. "
    "Попробуйте через некоторое время.";
constexpr const char* kLoginHint =
    "Видео доступно только после входа на сайт - RUROV пока не умеет скачивать с учётом входа.";
constexpr const char* kNetwork =
    "Не удалось связаться с сайтом - проверьте подключение к интернету";
// Ends with ": " because the message is appended to it directly. It is a plain pointer, so one
// operand of the + has to be a std::string.
constexpr const char* kCannot = "yt-dlp не смог обработать ссылку: ";

std::string fixture(const std::string& name) {
    // Binary mode keeps the line endings as they are in the file, so a carriage return reaches the
    // classifier unchanged.
    std::ifstream in(std::string(RUROV_TEST_DATA_DIR) + "/ytdlp/" + name, std::ios::binary);
    // Records a failure without stopping: for a missing file the function goes on and returns an
    // empty string, and the comparison in the caller then fails as well.
    EXPECT_TRUE(in.good()) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ClassifyYtdlpError, SampleOutputs) {
    struct Case {
        const char* file;
        ProviderError expected;
    };
    // Region and unsupported-site errors keep the original line as a step, while the auth, DRM,
    // 403 and network ones are expected without it. The DRM system is unknown because the output
    // does not say which one it is.
    const Case cases[] = {
        {"stderr_bot_check.txt", ProviderError::needs_auth(kBotHint)},
        {"stderr_login.txt", ProviderError::needs_auth(kLoginHint)},
        {"stderr_region.txt",
         ProviderError::unsupported(
             "Видео недоступно в вашем регионе",
             {"yt-dlp: [youtube] abcdefghijk: The uploader has not made this video "
              "available in your country"})},
        {"stderr_drm.txt", ProviderError::drm(core::DrmSystem::unknown)},
        {"stderr_unsupported.txt",
         ProviderError::unsupported("Сайт не поддерживается yt-dlp",
                                    {"yt-dlp: Unsupported URL: https://example.com/page"})},
        {"stderr_http_403.txt", ProviderError::forbidden(403)},
        {"stderr_network.txt", ProviderError::network(kNetwork)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_ytdlp_error(fixture(c.file)), c.expected) << c.file;
}

TEST(ClassifyYtdlpError, ChoiceOfTheErrorLine) {
    const std::string unknown = "неизвестная ошибка";
    struct Case {
        const char* text;
        std::string line;  // the line the step and the fallback reason show
    };
    const Case cases[] = {
        {"", unknown},
        {" \n\t\r\n  \n", unknown},
        // Warnings only: the last non-blank line.
        {"WARNING: one\nWARNING: two\n\n", "WARNING: two"},
        // The later of two error lines; a lower-case prefix does not count.
        {"ERROR: first\nERROR: second\nerror: third\n", "second"},
        {"ERROR:\n", ""},
        {"  ERROR:   padded  \r\n", "padded"},
        // \u2003 is Unicode white space around the line.
        {"\u2003ERROR: wide\u2003\n", "wide"},
    };
    // None of these lines starts with a bracketed extractor name, so the reason and the step show
    // the same text.
    for (const auto& c : cases) {
        const auto e = classify_ytdlp_error(c.text);
        EXPECT_EQ(e, ProviderError::unsupported(kCannot + c.line, {"yt-dlp: " + c.line})) << c.text;
    }
}

// yt-dlp's advice to report to its authors is for people who run it by hand;
// it never reaches the reason or the details.
TEST(ClassifyYtdlpError, AdviceToReportIsLeftOut) {
    // The advice contains double spaces and runs over two sentences, so it has to be recognised by
    // its opening words and cut through to the end.
    const std::string advice =
        "please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out "
        "the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U";
    struct Case {
        std::string text;
        std::string line;
    };
    // The "; " that joins the advice to the message goes with it, while the closing bracket or
    // full stop that belongs to the message stays. In the last sample the advice begins at its
    // second sentence, so either opening is enough for the cut.
    const Case cases[] = {
        {"ERROR: [youtube] abc: Unable to extract uploader id; " + advice + "\n",
         "[youtube] abc: Unable to extract uploader id"},
        {"ERROR: [site] x: Failed to parse JSON (caused by JSONDecodeError('Expecting value')); " +
             advice,
         "[site] x: Failed to parse JSON (caused by JSONDecodeError('Expecting value'))"},
        // On a line of its own, after the error, in another letter case.
        {"ERROR: [site] x: Broken\nPlease Report This Issue on https://github.com/yt-dlp/yt-dlp\n",
         "[site] x: Broken"},
        {"WARNING: odd\n" + advice + "\n", "WARNING: odd"},
        {"ERROR: [site] x: Broken. Confirm you are on the latest version using yt-dlp -U",
         "[site] x: Broken."},
    };
    for (const auto& c : cases) {
        const auto e = classify_ytdlp_error(c.text);
        // Works out the expected reason from the expected line: "[youtube] abc: Unable to extract
        // uploader id" loses everything through the first ": " and becomes "Unable to extract
        // uploader id". A line without a leading bracket, such as "WARNING: odd", is kept whole
        // even though it contains ": ".
        const std::string bare =
            c.line.starts_with("[") ? c.line.substr(c.line.find(": ") + 2) : c.line;
        EXPECT_EQ(e, ProviderError::unsupported(kCannot + bare, {"yt-dlp: " + c.line})) << c.text;
    }
}

TEST(ClassifyYtdlpError, PrefixIsStrippedOnlyFromTheReason) {
    // Only the first ": " ends the prefix; the later ones, around "HTTP Error 404", belong to the
    // message. The step keeps the full line, so the extractor name is not lost.
    EXPECT_EQ(
        classify_ytdlp_error(
            "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found\n"),
        ProviderError::unsupported(
            std::string(kCannot) + "Unable to download webpage: HTTP Error 404: Not Found",
            {"yt-dlp: [generic] None: Unable to download webpage: HTTP Error 404: Not Found"}));
    // "[" and "] " but no ": " after it: the whole line is the message.
    EXPECT_EQ(classify_ytdlp_error("ERROR: [x] Some Thing"),
              ProviderError::unsupported(std::string(kCannot) + "[x] Some Thing",
                                         {"yt-dlp: [x] Some Thing"}));
    // Has both "] " and ": " but does not open with "[", so there is no prefix to strip.
    EXPECT_EQ(classify_ytdlp_error("ERROR: x] a: B"),
              ProviderError::unsupported(std::string(kCannot) + "x] a: B", {"yt-dlp: x] a: B"}));
}

// Several lines here match more than one category, and the expected value shows which test comes
// first. A reordering in the classifier shows up here even if each single pattern still works.
TEST(ClassifyYtdlpError, OrderOfTheTests) {
    struct Case {
        const char* line;
        ProviderError expected;
    };
    // An unsupported URL beats "sign in", so do DRM and the bot check, and a region message beats
    // the generic handling of HTTP 451. "HTTP Error 403" is matched in any letter case. A timeout
    // while downloading a page is a network failure, but the same words with HTTP 500 are not,
    // because there the server did answer.
    const Case cases[] = {
        {"ERROR: [youtube] a: UNSUPPORTED URL here, sign in",
         ProviderError::unsupported("Сайт не поддерживается yt-dlp",
                                    {"yt-dlp: [youtube] a: UNSUPPORTED URL here, sign in"})},
        {"ERROR: [youtube] a: Sign in to confirm you're not a bot",
         ProviderError::needs_auth(kBotHint)},
        {"ERROR: [youtube] a: Private video. Sign in", ProviderError::needs_auth(kLoginHint)},
        {"ERROR: [site] a: This video is DRM protected; sign in",
         ProviderError::drm(core::DrmSystem::unknown)},
        // "drm" in the extractor name or the media id does not count.
        {"ERROR: [drmsite] drm1: Geo-restricted here",
         ProviderError::unsupported("Видео недоступно в вашем регионе",
                                    {"yt-dlp: [drmsite] drm1: Geo-restricted here"})},
        {"ERROR: unable to download video data: hTTp eRRor 403: Forbidden",
         ProviderError::forbidden(403)},
        {"ERROR: [generic] x: Unable to download webpage: timed out",
         ProviderError::network(kNetwork)},
        {"ERROR: Connection reset by peer", ProviderError::network(kNetwork)},
        // A network word with another HTTP status is not a network failure.
        {"ERROR: [generic] x: Unable to download webpage: HTTP Error 500: Boom",
         ProviderError::unsupported(
             std::string(kCannot) + "Unable to download webpage: HTTP Error 500: Boom",
             {"yt-dlp: [generic] x: Unable to download webpage: HTTP Error 500: Boom"})},
        {"ERROR: [generic] x: Unable to download: HTTP Error 451 - not available in your country, "
         "sorry",
         ProviderError::unsupported("Видео недоступно в вашем регионе",
                                    {"yt-dlp: [generic] x: Unable to download: HTTP Error 451 - "
                                     "not available in your country, sorry"})},
        {"ERROR: members-only content", ProviderError::needs_auth(kLoginHint)},
        {"ERROR: use --cookies", ProviderError::needs_auth(kLoginHint)},
    };
    // The line is passed without a trailing newline, so the classifier must also accept a last
    // line that is not terminated.
    for (const auto& c : cases)
        EXPECT_EQ(classify_ytdlp_error(c.line), c.expected) << c.line;
}

TEST(ClassifyYtdlpError, LowerCasingFollowsUnicode) {
    // KELVIN SIGN (U+212A) lowers to "k": this is "network is unreachable".
    EXPECT_EQ(classify_ytdlp_error("ERROR: Networ\u212A is unreachable"),
              ProviderError::network(kNetwork));
    // The same phrase in plain ASCII capitals, as a counterpart to the Kelvin sign case above.
    EXPECT_EQ(classify_ytdlp_error("ERROR: NETWORK IS UNREACHABLE"),
              ProviderError::network(kNetwork));
    // Cyrillic text keeps its letter case in the reason.
    EXPECT_EQ(classify_ytdlp_error("ERROR: [сайт] 1: Ошибка СЕРВЕРА"),
              ProviderError::unsupported(std::string(kCannot) + "Ошибка СЕРВЕРА",
                                         {"yt-dlp: [сайт] 1: Ошибка СЕРВЕРА"}));
    // Cyrillic Ж is left as it is, while U+0130 becomes two code points, i and a combining dot.
    // Lowering can change the length in bytes: U+0130 grows from 2 to 3 and the Kelvin sign
    // shrinks from 3 to 1. A position found in the lowered copy therefore must not be used to cut
    // the original line.
    EXPECT_EQ(detail::unicode_lower_for_matching("AbC\u0130\u212AЖ"), "abci\u0307kЖ");
}

}  // namespace
}  // namespace rurov::providers
