/*
 * Runs validate_request over a table of messages, and the two text helpers over a few inputs,
 * without a socket or a session. A row holds a message, the allow_local flag and the expected
 * outcome; one loop at the end of the table checks them in order. Rows that break two rules at
 * once fix the order of the checks. The expected texts are compared in full, so a change of
 * wording in an error has to be made here as well.
 */
#include "rurov/bridge/validate.hpp"

#include <gtest/gtest.h>

namespace rurov::bridge {
namespace {

using protocol::ErrorCode;
using protocol::Message;
namespace msg = protocol::msg;

// One row of the table. The message is written as version, id and body; the id is 1 throughout,
// since validation does not look at it.
struct Case {
    const char* name;
    Message message;
    bool allow_local;
    std::optional<ErrorCode> code;  // nullopt: accepted
    // Empty means that the text is not compared, not that it must be empty.
    std::string text;               // the error's text when refused
};

// Takes the page link last so that most rows can omit it, although it is the second field of the
// message. The third field stays unset.
msg::Download download(std::string url, std::string variant, std::string format,
                       std::optional<std::string> page = std::nullopt) {
    return msg::Download{std::move(url), std::move(page), std::nullopt, std::move(variant),
                         std::move(format)};
}

TEST(Validate, Table) {
    // 6 + 94 = 100 characters, all ASCII, so the cut to 80 characters equals the substr(0, 80)
    // that the row expects.
    const std::string link100 = "ftp://" + std::string(94, 'a');
    // 100 letters of two bytes each make 200 bytes, exactly the limit for a variant id. The row
    // that adds one more letter has 202 bytes and is refused, which shows that bytes are counted,
    // not characters.
    const std::string cyr100 = [] {
        std::string s;
        for (int k = 0; k < 100; ++k)
            s += "я";
        return s;
    }();
    const std::vector<Case> cases = {
        {"hello", {1, 1, msg::Hello{"", ""}}, false, std::nullopt, ""},
        {"status", {1, 1, msg::Status{}}, false, std::nullopt, ""},
        {"focus", {1, 1, msg::Focus{}}, false, std::nullopt, ""},
        {"version before type",
         {2, 1, msg::Welcome{"x"}},
         false,
         ErrorCode::version,
         "Версия протокола 2 не поддерживается"},
        {"welcome",
         {1, 1, msg::Welcome{"x"}},
         false,
         ErrorCode::not_allowed,
         "Этот тип сообщения не принимается от расширения"},
        {"choices", {1, 1, msg::Choices{}}, false, ErrorCode::not_allowed, ""},
        {"started", {1, 1, msg::Started{}}, false, ErrorCode::not_allowed, ""},
        {"progress", {1, 1, msg::Progress{}}, false, ErrorCode::not_allowed, ""},
        {"ok", {1, 1, msg::Ok{}}, false, ErrorCode::not_allowed, ""},
        {"error", {1, 1, msg::Error{}}, false, ErrorCode::not_allowed, ""},
        {"good analyze",
         {1, 1, msg::Analyze{"https://example.com/v", "https://example.com/", "t"}},
         false,
         std::nullopt,
         ""},
        {"capital scheme",
         {1, 1, msg::Analyze{"HTTPS://example.com/", {}, {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: HTTPS://example.com/"},
        {"leading space",
         {1, 1, msg::OpenInApp{" https://example.com/", {}, {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка:  https://example.com/"},
        {"long link cut to 80",
         {1, 1, msg::Analyze{link100, {}, {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: " + link100.substr(0, 80)},
        {"empty page link",
         {1, 1, msg::Analyze{"https://example.com/", "", {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: "},
        {"bad page link",
         {1, 1, msg::Analyze{"https://example.com/", "file:///x", {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: file:///x"},
        {"http:// alone goes to the parser",
         {1, 1, msg::Analyze{"http://", {}, {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: Это не похоже на ссылку"},
        {"local refused",
         {1, 1, msg::Analyze{"http://127.0.0.1/a", {}, {}}},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: Локальные и внутренние адреса не поддерживаются"},
        {"local allowed",
         {1, 1, msg::Analyze{"http://127.0.0.1/a", {}, {}}},
         true,
         std::nullopt,
         ""},
        {"long title",
         {1, 1, msg::OpenInApp{"https://e.com/", {}, std::string(100000, 't')}},
         false,
         std::nullopt,
         ""},
        {"variant 200",
         {1, 1, download("https://e.com/", std::string(200, 'v'), "webm")},
         false,
         std::nullopt,
         ""},
        {"variant 201",
         {1, 1, download("https://e.com/", std::string(201, 'v'), "mp4")},
         false,
         ErrorCode::bad_message,
         "Некорректное сообщение: некорректный вариант качества"},
        {"variant empty",
         {1, 1, download("https://e.com/", "", "mp4")},
         false,
         ErrorCode::bad_message,
         "Некорректное сообщение: некорректный вариант качества"},
        {"variant 100 cyrillic",
         {1, 1, download("https://e.com/", cyr100, "original")},
         false,
         std::nullopt,
         ""},
        {"variant 101 cyrillic",
         {1, 1, download("https://e.com/", cyr100 + "я", "mp4")},
         false,
         ErrorCode::bad_message,
         "Некорректное сообщение: некорректный вариант качества"},
        {"format MP4",
         {1, 1, download("https://e.com/", "v", "MP4")},
         false,
         ErrorCode::bad_message,
         "Некорректное сообщение: неизвестный формат «MP4»"},
        {"format cut to 20",
         {1, 1, download("https://e.com/", "v", "abcdefghijklmnopqrstuvwxy")},
         false,
         ErrorCode::bad_message,
         "Некорректное сообщение: неизвестный формат «abcdefghijklmnopqrst»"},
        {"link before format",
         {1, 1, download("ftp://x", "v", "zzz")},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: ftp://x"},
        {"download page link",
         {1, 1, download("https://e.com/", "v", "mp4", "nope")},
         false,
         ErrorCode::bad_url,
         "Недопустимая ссылка: nope"},
    };
    for (const auto& c : cases) {
        // Puts the name of the row into a failure message, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.name);
        auto r = validate_request(c.message, c.allow_local);
        if (!c.code) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on an accepted result.
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        // An assertion that ends the test, because the lines below read an error that an accepted
        // request does not have. The rows after it are then not run.
        ASSERT_FALSE(r);
        // Compares the code derived from the error, the same kind of value that a client finds in
        // an error reply.
        EXPECT_EQ(protocol::error_code(r.error()), *c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

TEST(Validate, Helpers) {
    // The two characters kept take 2 + 4 = 6 bytes; a cut after two bytes would leave only the
    // first.
    EXPECT_EQ(truncate_chars("я😀ab", 2), "я😀");
    EXPECT_EQ(truncate_chars("ab", 5), "ab");
    EXPECT_EQ(truncate_chars("", 3), "");
    for (auto f : {"mp4", "mkv", "mov", "mp3", "m4a", "wav", "webm", "original"})
        EXPECT_TRUE(is_known_format(f));
    // Near misses for both steps of the lookup: the empty name and "origina" fail on their length,
    // while "MP4", "mp4 " and "ogg" have a permitted length and fail only in the comparison.
    for (auto f : {"", "MP4", "mp4 ", "origina", "ogg"})
        EXPECT_FALSE(is_known_format(f));
}

}  // namespace
}  // namespace rurov::bridge
