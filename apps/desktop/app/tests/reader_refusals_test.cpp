/*
 * Feeds damaged queue files and DASH manifests to the readers and compares each complete Russian
 * refusal with the expected text, down to line and column. Queue files are written to disk and go
 * through the app's `import_queue` command, while manifests go straight to `parse_mpd` as text.
 * Both helpers reduce the outcome to one string, so a single table can hold both kinds. The
 * refusals are gathered while that table is being built, and the loop after it only compares.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app_fixture.hpp"
#include "rurov/providers/dash_manifest.hpp"

namespace rurov::app::test {
namespace {

// The reader's own reason follows this prefix directly, so the trailing space is part of the
// expected text.
constexpr std::string_view kDamaged = "Файл очереди повреждён или от другой программы: ";

// The answer of `import_queue` for a queue file that holds `text`.
std::string import_refusal(AppFixture& app, const std::string& name, std::string_view text) {
    const auto path = app.dir.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    json::Value args = json::Value::object();
    args.set("path", path.string());
    const CommandReply reply = app.call("import_queue", args);
    // This check does not stop the test: an import wrongly accepted is reported under its file
    // name, and the row's text is still compared.
    EXPECT_FALSE(reply.ok) << name;
    // A rejection with a plain message is a JSON string, so parsing undoes its quoting. A reply of
    // another shape is returned raw, and the mismatch then shows it.
    auto text_value = json::parse(reply.json);
    if (!text_value || text_value->as_string() == nullptr)
        return reply.json;
    return *text_value->as_string();
}

// The refusal of a DASH manifest whose one SegmentTemplate carries `attributes`.
std::string dash_refusal(std::string_view attributes) {
    const std::string text =
        "<MPD>\n<Period>\n<AdaptationSet mimeType=\"video/mp4\">\n"
        "  <SegmentTemplate " +
        std::string(attributes) +
        "/>\n"
        "  <Representation id=\"v\"/>\n</AdaptationSet>\n</Period>\n</MPD>";
    auto read = providers::parse_mpd(*url::Url::parse("https://cdn.example/a.mpd"), text);
    // An accepted manifest gives an empty string, which matches no expected text.
    return read ? std::string() : read.error().text();
}

// Every refusal of a damaged queue file or manifest is Russian: what is
// wrong, the field by its name as written, and where it stands.
TEST(ReaderRefusals, AreWordedInRussianWithTheFieldAndItsPlace) {
    AppFixture app;
    // The head is 65 characters on one line, so a column is 65 plus the offset in the appended
    // text. With `"sourceUrl":12345` the colon is at column 77 and the last digit at 82, the
    // column reported.
    const std::string entry_head =
        R"([{"provider":"http","selection":{"variantId":"v","output":"mp4"},)";
    struct Row {
        std::string what;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"a file cut inside a text",
         import_refusal(app, "cut.json", entry_head + R"("sourceUrl":"https://a.example/)"),
         std::string(kDamaged) +
             "данные обрываются внутри текста в кавычках (строка 1, столбец 96)"},
        {"a link given as a number",
         import_refusal(app, "number.json", entry_head + R"("sourceUrl":12345}])"),
         std::string(kDamaged) +
             "поле «sourceUrl»: ожидается текст в кавычках, а стоит число 12345 (строка 1, "
             "столбец 82)"},
        {"an entry without its link",
         import_refusal(app, "missing.json",
                        "[\n  {\"provider\": \"http\",\n   \"selection\": {\"variantId\": \"v\", "
                        "\"output\": \"mp4\"}}\n]"),
         std::string(kDamaged) + "нет обязательного поля «sourceUrl» (строка 3, столбец 52)"},
        {"a number beyond any range",
         import_refusal(app, "range.json", entry_head + R"("sourceUrl":"x","n":1e999}])"),
         std::string(kDamaged) + "число слишком велико (строка 1, столбец 90)"},
        {"an output of no known name",
         import_refusal(
             app, "output.json",
             R"([{"sourceUrl":"x","provider":"http","selection":{"variantId":"v","output":"MP4"}}])"),
         std::string(kDamaged) +
             "поле «output»: неизвестное значение «MP4», допустимы: original, mp4, mkv, webm, "
             "mov, mp3, m4a, wav (строка 1, столбец 79)"},
        {"a key given twice",
         import_refusal(app, "twice.json", entry_head + R"("sourceUrl":"x","provider":"hls"}])"),
         std::string(kDamaged) + "поле «provider» указано дважды (строка 1, столбец 91)"},
        {"an object instead of a list", import_refusal(app, "object.json", R"({"a":1})"),
         std::string(kDamaged) + "ожидается список, а стоит объект (строка 1, в её начале)"},
        // A negative offset is no xs:unsignedLong, so no valid manifest.
        {"a negative presentationTimeOffset",
         dash_refusal(R"(media="$Number$.m4s" presentationTimeOffset="-141500")"),
         "Не удалось разобрать ответ источника: Это не DASH-манифест: элемент SegmentTemplate "
         "(строка 4, столбец 3), атрибут "
         "presentationTimeOffset: значение \"-141500\" - не целое число от 0 до "
         "18446744073709551615"},
        {"a template written twice", dash_refusal(R"(media="a"/><SegmentTemplate media="b")"),
         "Не удалось разобрать ответ источника: Это не DASH-манифест: элемент SegmentTemplate "
         "(строка 4, столбец 31): второй такой "
         "элемент внутри AdaptationSet не допускается"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.what;
}

}  // namespace
}  // namespace rurov::app::test
