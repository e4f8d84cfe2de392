/*
 * Checks the JSON form of messages in both directions, the recovery of an id from text that may
 * not decode, and the socket name made from a user name. Most tests walk a table of literal texts,
 * and the failing text is printed with the check. Decoding is more lenient than encoding: several
 * spellings are accepted for one message, but only one is written. The refusal table runs the full
 * decoder and the id reader over the same text, since the second often succeeds where the first
 * fails.
 */
#include <gtest/gtest.h>

#include "rurov/protocol/message.hpp"

namespace rurov::protocol {
namespace {

TEST(Message, EncodesByteExact) {
    struct Case {
        Message message;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{1, 0, msg::Progress{2, 750}},
         R"({"v":1,"id":0,"type":"progress","payload":{"active":2,"speed":750}})"},
        {{1, 7, error_body(ProtocolError::not_allowed())},
         R"({"v":1,"id":7,"type":"error","payload":{"code":"not_allowed","message":"Этот тип сообщения не принимается от расширения"}})"},
        {{1, 3, msg::Ok{}}, R"({"v":1,"id":3,"type":"ok"})"},
        {{1, 4, msg::Focus{}}, R"({"v":1,"id":4,"type":"focus"})"},
        {{1, 5, msg::Status{}}, R"({"v":1,"id":5,"type":"status"})"},
        {{1, 6,
          msg::Choices{std::nullopt,
                       {Choice{"v1", "720p", std::nullopt, {}},
                        Choice{"a", "b", "c", {FormatChoice{"mp4", "MP4"}}}}}},
         R"({"v":1,"id":6,"type":"choices","payload":{"title":null,"variants":[{"id":"v1","label":"720p","detail":null,"formats":[]},{"id":"a","label":"b","detail":"c","formats":[{"id":"mp4","label":"MP4"}]}]}})"},
        {{1, 18446744073709551615ull, msg::Started{"a\x01\tb\"\\/ё"}},
         "{\"v\":1,\"id\":18446744073709551615,\"type\":\"started\",\"payload\":{\"name\":"
         "\"a\\u0001\\tb\\\"\\\\/ё\"}}"},
        {{1, 9, msg::Download{"https://a/", std::nullopt, "t", "v", "mp4"}},
         R"({"v":1,"id":9,"type":"download","payload":{"url":"https://a/","page_url":null,"title":"t","variant_id":"v","format":"mp4"}})"},
        {{1, 1, msg::Hello{"chrome", "1.0"}},
         R"({"v":1,"id":1,"type":"hello","payload":{"browser":"chrome","extension":"1.0"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_message(c.message), c.text);
        // Reading the text back must give an equal message, so each row checks the encoder and the
        // decoder against the same literal.
        auto back = decode_message(std::string_view(c.text));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

TEST(Message, DecodesWhatItShould) {
    struct Case {
        const char* text;
        Message expected;
    };
    // Keys may come in any order and unknown ones are skipped, inside the payload too. A type
    // without data takes a null payload or none. The type may also be an object with one key, such
    // as {"ok":{}}, and a record may be a list of its fields in order, so ["f","g"] is a format
    // with id f and label g. Version 2 decodes like version 1: the decoder reports the number and
    // does not judge it.
    const std::vector<Case> cases = {
        {R"({"payload":null,"type":"status","id":3,"v":1})", {1, 3, msg::Status{}}},
        {R"({"v":1,"id":3,"type":"focus","payload":null})", {1, 3, msg::Focus{}}},
        {R"({"v":1,"id":3,"type":"focus"})", {1, 3, msg::Focus{}}},
        {R"({"v":2,"id":3,"type":"ok"})", {2, 3, msg::Ok{}}},
        {" \n{\"v\":1,\"id\":18446744073709551615,\"type\":{\"ok\":{}}} \r\n\t",
         {1, 18446744073709551615ull, msg::Ok{}}},
        {R"({"v":1,"id":3,"type":{"status":null}})", {1, 3, msg::Status{}}},
        {R"({"v":1,"id":2,"type":"open_in_app","extra":[1,{"a":2}],"payload":{"url":"u","extra":5}})",
         {1, 2, msg::OpenInApp{"u", std::nullopt, std::nullopt}}},
        {R"({"v":1,"id":2,"type":"download","payload":{"url":"u","title":null,"variant_id":"x","format":"mp4"}})",
         {1, 2, msg::Download{"u", std::nullopt, std::nullopt, "x", "mp4"}}},
        {R"({"v":1,"id":2,"type":"error","payload":{"code":{"failed":{}},"message":"m"}})",
         {1, 2, msg::Error{ErrorCode::failed, "m"}}},
        {R"({"v":1,"id":2,"type":"choices","payload":{"variants":[["i","l",null,[["f","g"]]]]}})",
         {1, 2,
          msg::Choices{std::nullopt, {Choice{"i", "l", std::nullopt, {FormatChoice{"f", "g"}}}}}}},
        {R"({"v":4294967295,"id":0,"type":"progress","payload":{"active":4294967295,"speed":18446744073709551615}})",
         {4294967295u, 0, msg::Progress{4294967295u, 18446744073709551615ull}}},
    };
    for (const auto& c : cases) {
        auto got = decode_message(std::string_view(c.text));
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(Message, RefusesWithTheFirstProblem) {
    struct Case {
        const char* text;
        const char* error_part;  // a part of the refusal, as the peer shows it
        // What peek_message_id finds in the same text, with 0 when it finds no usable id.
        std::uint64_t peeked;
    };
    // Integers must be written as plain digits, so 1.0, 1e2 and -0 are refused although their
    // values are whole, and 4294967296 is one past the 32-bit limit. A repeated key is an error
    // even when both values agree. The peeked id depends on the id alone: a doubled "v" still
    // gives 1, but a doubled "id" gives 0, and so does text after the closing brace. For "[1]" the
    // single list item counts as the id.
    const std::vector<Case> cases = {
        {"", "данные обрываются", 0},
        {"   ", "данные обрываются", 0},
        {"[1]", "ожидается объект, а стоит список", 1},
        {R"({"v":1,"id":1,"type":"focus","payload":{}})", "а стоит объект", 1},
        {R"({"v":1,"id":1,"type":"hello"})", "нет обязательного поля «payload»", 1},
        {R"({"v":1,"id":1,"type":"open_in_app"})", "нет обязательного поля «payload»", 1},
        {R"({"v":1,"id":1,"type":"Focus"})", "неизвестное значение «Focus»", 1},
        {R"({"v":1,"id":1,"type":"open-in-app","payload":{"url":"u"}})",
         "неизвестное значение «open-in-app»", 1},
        {R"({"v":1,"id":1,"type":"download","payload":{"url":"u","variant_id":"x"}})",
         "нет обязательного поля «format»", 1},
        {R"({"v":1.0,"id":1,"type":"ok"})", "ожидается целое число от 0 до 4294967295", 1},
        {R"({"v":"1","id":1,"type":"ok"})", "ожидается целое число от 0 до 4294967295", 1},
        {R"({"v":4294967296,"id":1,"type":"ok"})", "ожидается целое число от 0 до 4294967295", 1},
        {R"({"v":1,"id":-1,"type":"ok"})", "ожидается целое число от 0 до 18446744073709551615", 0},
        {R"({"v":1,"id":1.5,"type":"ok"})", "ожидается целое число от 0 до 18446744073709551615",
         0},
        {R"({"v":1,"id":"7","type":"ok"})", "ожидается целое число от 0 до 18446744073709551615",
         0},
        {R"({"v":1,"id":18446744073709551616,"type":"ok"})",
         "ожидается целое число от 0 до 18446744073709551615", 0},
        {R"({"v":1,"id":-0,"type":"ok"})", "ожидается целое число от 0 до 18446744073709551615", 0},
        {R"({"v":1,"id":1e2,"type":"ok"})", "ожидается целое число от 0 до 18446744073709551615",
         0},
        {R"({"v":1,"id":null,"type":"ok"})", "ожидается целое число от 0 до 18446744073709551615",
         0},
        {R"({"v":1,"type":"ok"})", "нет обязательного поля «id»", 0},
        {R"({"id":5,"type":"ok"})", "нет обязательного поля «v»", 5},
        {R"({"v":1,"v":1,"id":1,"type":"ok"})", "поле «v» указано дважды", 1},
        {R"({"v":1,"id":1,"id":1,"type":"ok"})", "поле «id» указано дважды", 0},
        {R"({"v":1,"id":1,"type":"ok","type":"ok"})", "поле «type» указано дважды", 1},
        {R"({"v":1,"id":1,"payload":null,"payload":null,"type":"ok"})",
         "поле «payload» указано дважды", 1},
        {R"({"v":1,"id":1,"type":"ok","payload":null,"type":"ok"})", "поле «type» указано дважды",
         1},
        {R"({"v":1,"id":1,"payload":null})", "нет обязательного поля «type»", 1},
        {R"({"v":1,"id":1})", "нет обязательного поля «type»", 1},
        {R"({"v":1,"id":1,"type":"ok"} x)", "лишние знаки после конца данных", 0},
        {R"({"v":1,"id":1,"type":{}})", "неверное число элементов: 0", 1},
        {R"({"v":1,"id":1,"type":{"ok":null,"focus":null}})", "неверное число элементов: 2", 1},
        {R"({"v":1,"id":1,"type":{"ok":1}})", "ожидается", 1},
        {R"({"v":1,"id":1,"type":5})", "ожидается", 1},
        {R"({"v":1,"id":1,"type":"hello","payload":[1,2]})", "ожидается объект", 1},
        {R"({"v":1,"id":1,"type":"hello","payload":{"browser":"a","browser":"b","extension":"c"}})",
         "поле «browser» указано дважды", 1},
        {R"({"v":1,"id":1,"type":"welcome","payload":{"app":5}})", "ожидается текст в кавычках", 1},
        {R"({"v":1,"id":1,"type":"progress","payload":{"active":-1,"speed":0}})",
         "ожидается целое число от 0 до 4294967295", 1},
        {R"({"v":1,"id":1,"type":"progress","payload":{"active":1,"speed":1.5}})",
         "ожидается целое число от 0 до 18446744073709551615", 1},
        {R"({"v":1,"id":1,"type":"error","payload":{"code":"FAILED","message":"m"}})",
         "неизвестное значение «FAILED», допустимы: bad_message", 1},
        {R"({"v":1,"id":1,"type":"choices","payload":{"variants":[["i","l",null]]}})",
         "неверное число элементов", 1},
        {R"({"v":1,"id":1,"type":"choices","payload":{"variants":{}}})", "ожидается список", 1},
    };
    for (const auto& c : cases) {
        auto got = decode_message(std::string_view(c.text));
        // The assertion stops the test here, so error() is asked only of a refused message.
        ASSERT_FALSE(got) << c.text;
        // Only a part is compared, because the refusal may hold more text around it, such as the
        // list of permitted values.
        EXPECT_NE(got.error().find(c.error_part), std::string::npos)
            << c.text << ": " << got.error();
        EXPECT_EQ(peek_message_id(std::string_view(c.text)), c.peeked) << c.text;
    }
}

TEST(Message, UnknownTypeListsTheNames) {
    auto got = decode_message(std::string_view(R"({"v":1,"id":1,"type":"x"})"));
    ASSERT_FALSE(got);
    // The names are expected in one fixed order, so adding or moving a message type changes this
    // text.
    EXPECT_NE(
        got.error().find("допустимы: hello, welcome, open_in_app, analyze, choices, download, "
                         "started, focus, status, progress, ok, error"),
        std::string::npos)
        << got.error();
}

TEST(Message, NestingLimit) {
    // Needs at least 2 levels: with 1 there would be no array and "extra" would have no value,
    // which is broken JSON.
    auto nested = [](int levels) {
        // The envelope is level 1; `extra` adds levels - 1 arrays.
        std::string s = R"({"v":1,"id":1,"type":"ok","extra":)";
        s += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
        return s;
    };
    // The limit is 127 levels with the envelope counted. nested(127) has 126 arrays inside the
    // object and passes; one more array is refused, even though the field holding it is unknown
    // and would be skipped.
    EXPECT_TRUE(decode_message(nested(127)));
    EXPECT_FALSE(decode_message(nested(128)));
}

TEST(Message, PeekId) {
    struct Case {
        const char* text;
        std::uint64_t id;
    };
    // Only an id at the top level counts, so the 9 nested under "x" is passed over. A list must
    // hold exactly one item: [7] gives 7, but [1,2] gives 0. White space after the value is
    // harmless, while a further value makes the whole text unusable. Because null, a missing id
    // and broken text all give 0, a caller cannot tell them apart by the result.
    const std::vector<Case> cases = {
        {R"({"id":5})", 5},
        {R"({"x":{"id":9},"id":18446744073709551615})", 18446744073709551615ull},
        {R"({"id":null})", 0},
        {R"([7])", 7},
        {R"([null])", 0},
        {R"([])", 0},
        {R"([1,2])", 0},
        {R"("5")", 0},
        {R"({"id":5} )", 5},
        {R"({"id":5} 1)", 0},
        {R"({"id":5,"id":5})", 0},
        {"not json", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peek_message_id(std::string_view(c.text)), c.id) << c.text;
}

}  // namespace
}  // namespace rurov::protocol

#include "rurov/protocol/socket_name.hpp"

namespace rurov::protocol {
namespace {

TEST(SocketName, MapsTheUserName) {
    struct Case {
        std::optional<std::string_view> user;
        const char* name;
    };
    // Replacement goes by character and not by byte: the four Cyrillic letters take eight bytes
    // but give four underscores, and the four-byte emoji gives one. Dots and hyphens are replaced
    // too, so different users can share a name: "a.b" and "a-b" would both end in a_b. An absent
    // name or invalid UTF-8 falls back to "user", but an empty name is kept and leaves nothing
    // after the last hyphen.
    const std::vector<Case> cases = {
        {"dev.box-1", "rurov-bridge-dev_box_1"},
        {"Иван", "rurov-bridge-____"},
        {"a\xF0\x9F\x98\x80z", "rurov-bridge-a_z"},
        {std::nullopt, "rurov-bridge-user"},
        {"", "rurov-bridge-"},
        {"bad\xFF", "rurov-bridge-user"},
        {"\xED\xA0\x80", "rurov-bridge-user"},  // an encoded surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(socket_name(c.user), c.name);
}

}  // namespace
}  // namespace rurov::protocol
