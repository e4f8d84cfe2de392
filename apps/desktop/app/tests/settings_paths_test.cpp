#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"

namespace rurov::app::test {
namespace {

// `base` with the member `key` given `value`.
json::Value settings_with(const json::Value& base, std::string_view key, json::Value value) {
    json::Value s = base;
    for (json::Member& m : *s.as_object()) {
        if (m.key == key)
            m.value = std::move(value);
    }
    return s;
}

json::Value save_args(json::Value settings) {
    json::Value args = json::Value::object();
    args.set("settings", std::move(settings));
    return args;
}

TEST(SaveSettings, PathsThatDoNotSayWhereTheyLeadAreRefusedAndNothingChanges) {
    AppFixture app;
    const auto folder = app.dir.path() / "Видео";
    const auto file = app.dir.path() / "a-file";
    std::ofstream(file) << "x";

    // A stored record that every refusal below must leave as it is.
    const CommandReply defaults = app.call("get_settings");
    ASSERT_TRUE(defaults.ok);
    json::Value base = parse(defaults.json);
    base = settings_with(base, "downloadDir", folder.string());
    base = settings_with(base, "ytdlpPath", "/opt/yt-dlp");
    const CommandReply stored = app.call("save_settings", save_args(base));
    ASSERT_TRUE(stored.ok) << stored.json;

    const std::string control =
        " содержит управляющие символы: такой путь не может быть использован";
    const std::string tilde =
        " начинается с «~», но «~» здесь не раскрывается: укажите полный путь от «/»";
    const std::string relative = " должен быть полным путём от корня «/»";
    struct Case {
        const char* key;
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"downloadDir", folder.string() + std::string(1, '\0') + "x",
         "Путь к папке загрузок" + control},
        {"downloadDir", folder.string() + "\nx", "Путь к папке загрузок" + control},
        {"downloadDir", folder.string() + "\x7F", "Путь к папке загрузок" + control},
        {"downloadDir", folder.string() + "\u0085", "Путь к папке загрузок" + control},
        {"downloadDir", "Videos", "Путь к папке загрузок" + relative},
        {"downloadDir", "./Videos", "Путь к папке загрузок" + relative},
        {"downloadDir", " /home/user/Videos", "Путь к папке загрузок" + relative},
        {"downloadDir", "~/Videos", "Путь к папке загрузок" + tilde},
        {"downloadDir", "~", "Путь к папке загрузок" + tilde},
        {"downloadDir", file.string(), "Папка загрузок указывает на файл, а не на папку"},
        {"downloadDir", (file / "inside").string(),
         "Папка загрузок недоступна: Not a directory (os error 20)"},
        {"ytdlpPath", "yt-dlp", "Путь к yt-dlp" + relative},
        {"ytdlpPath", "bin/yt-dlp", "Путь к yt-dlp" + relative},
        {"ytdlpPath", "~/bin/yt-dlp", "Путь к yt-dlp" + tilde},
        {"ytdlpPath", std::string("/usr/bin/yt-dlp") + '\0' + "x", "Путь к yt-dlp" + control},
        {"ffmpegPath", "ffmpeg", "Путь к FFmpeg" + relative},
        {"ffmpegPath", "~/ffmpeg", "Путь к FFmpeg" + tilde},
        {"ffmpegPath", "/usr/bin/ff\tmpeg", "Путь к FFmpeg" + control},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app.call("save_settings", save_args(settings_with(base, c.key, c.value))),
                  CommandReply::reject_message(c.text))
            << c.key << " " << c.value;
        EXPECT_EQ(app.call("get_settings"), stored) << c.key << " " << c.value;
    }
    EXPECT_FALSE(std::filesystem::exists(folder));

    // What may be saved: a missing folder (a download makes it), a folder
    // that exists, white space at the end, and absent paths.
    for (const std::string& dir :
         {folder.string(), app.dir.path().string(), folder.string() + " "}) {
        const CommandReply saved =
            app.call("save_settings", save_args(settings_with(base, "downloadDir", dir)));
        ASSERT_TRUE(saved.ok) << saved.json;
        EXPECT_EQ(*parse(saved.json).find("downloadDir")->as_string(), dir);
    }
    json::Value none = settings_with(base, "downloadDir", json::Value());
    none = settings_with(none, "ytdlpPath", json::Value());
    EXPECT_TRUE(app.call("save_settings", save_args(none)).ok);
}

}  // namespace
}  // namespace rurov::app::test
