/*
 * Checks that unusable paths in the settings are refused both when saved through the page's
 * command and when they already sit in the database. The first test sends values through
 * `save_settings` and compares the stored record after each refusal. The other two write rows
 * straight into the `settings` table, going round that check, and then start a download, import a
 * queue or restart the app. Commands use camelCase keys such as `downloadDir`, while the table
 * uses names such as `download_dir`.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_fixture.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/testing/http_server.hpp"

namespace rurov::app::test {
namespace {

// `base` with the member `key` given `value`.
json::Value settings_with(const json::Value& base, std::string_view key, json::Value value) {
    // Works on a copy, so one base can serve many cases. Only an existing member is replaced: a
    // key the record lacks leaves the copy unchanged, so `base` has to come from a full
    // `get_settings` reply.
    json::Value s = base;
    for (json::Member& m : *s.as_object()) {
        if (m.key == key)
            m.value = std::move(value);
    }
    return s;
}

// The command expects the whole record under one "settings" member, not single fields.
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
    const auto dangling = app.dir.path() / "dangling";
    std::filesystem::create_directory_symlink(app.dir.path() / "nowhere", dangling);

    // A stored record that every refusal below must leave as it is.
    const CommandReply defaults = app.call("get_settings");
    // Fatal, because the reply is parsed next and every later case is built from it.
    ASSERT_TRUE(defaults.ok);
    json::Value base = parse(defaults.json);
    base = settings_with(base, "downloadDir", folder.string());
    base = settings_with(base, "ytdlpPath", "/opt/yt-dlp");
    // The folder does not exist yet and is still accepted. The reply is kept as the reference for
    // the comparisons after each refusal.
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
    // The NUL is added as a `std::string` or a char, because a string literal passed as a C string
    // would end there. U+0085 takes two bytes in UTF-8, so a test of single ASCII bytes would not
    // find it. The path with a leading space counts as relative, which shows that it is not
    // trimmed first. The last downloadDir rows depend on the file and the dangling link made
    // above.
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
        {"downloadDir", dangling.string(),
         "Папка загрузок указывает на ссылку, которая никуда не ведёт"},
        {"downloadDir", (file / "inside").string(),
         "Папка загрузок недоступна: в пути стоит файл там, где должна быть папка"},
        {"downloadDir", (dangling / "sub").string(),
         "Папка загрузок указывает на ссылку, которая никуда не ведёт"},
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
        // The reply must equal the one from the successful save, so a refused value may not change
        // any part of the record, not just its own key.
        EXPECT_EQ(app.call("get_settings"), stored) << c.key << " " << c.value;
    }
    // Neither the accepted save nor the refusals may create the download folder.
    EXPECT_FALSE(std::filesystem::exists(folder));

    // What may be saved: a missing folder (a download makes it), a folder
    // that exists, white space at the end, and absent paths.
    for (const std::string& dir :
         {folder.string(), app.dir.path().string(), folder.string() + " "}) {
        const CommandReply saved =
            app.call("save_settings", save_args(settings_with(base, "downloadDir", dir)));
        ASSERT_TRUE(saved.ok) << saved.json;
        // The path comes back exactly as sent, with the space at its end kept.
        EXPECT_EQ(*parse(saved.json).find("downloadDir")->as_string(), dir);
    }
    // A default `json::Value` stands for null here, which clears the path instead of naming one.
    json::Value none = settings_with(base, "downloadDir", json::Value());
    none = settings_with(none, "ytdlpPath", json::Value());
    EXPECT_TRUE(app.call("save_settings", save_args(none)).ok);
}

// Local addresses are allowed for the engine the fixture builds.
struct AllowLocal {
    // Must be constructed before the `AppFixture`, so that the variable is set when the engine is
    // built. Being declared first, it is also destroyed last, after the app is gone.
    AllowLocal() { ::setenv("RUROV_ALLOW_LOCAL", "1", 1); }
    ~AllowLocal() { ::unsetenv("RUROV_ALLOW_LOCAL"); }
};

TEST(StoredSettings, AFolderStoredWithoutTheCheckStopsNeitherAtStartNorAtImport) {
    AllowLocal allow;
    AppFixture app;
    rurov::testing::HttpServer http;
    http.server().Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'v'), "video/mp4");
    });
    http.start();
    core::MediaInfo info;
    // The provider, variant id and container describe by hand what an analysis would have found,
    // so the download can be started without one.
    info.provider = "http";
    core::MediaVariant variant;
    variant.id = "file";
    variant.container = core::Container::mp4;
    info.variants.push_back(variant);
    core::Selection selection;
    selection.variant_id = "file";
    const auto queue = app.dir.path() / "queue.json";
    // The entry has the same link, provider and variant as the direct start, so both routes meet
    // the same stored setting.
    std::ofstream(queue) << R"([{"sourceUrl":")" << http.url("/v.mp4")
                         << R"(","pageUrl":null,"provider":"http","title":"Clip",)"
                         << R"("selection":{"variantId":"file","audioTrackId":null,)"
                         << R"("output":"original"}}])";
    json::Value import_args = json::Value::object();
    import_args.set("path", queue.string());

    // The folder a NUL would cut the path down to.
    const auto cut_to = app.dir.path() / "dl";
    // The process id keeps the name apart from that of another run in the same working directory,
    // where a relative path would lead.
    const std::string relative = "rurov-stored-" + std::to_string(::getpid());
    struct Case {
        std::string key;
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"download_dir", cut_to.string() + std::string(1, '\0') + "x",
         "Путь к папке загрузок содержит управляющие символы: такой путь не может быть "
         "использован"},
        {"download_dir", relative, "Путь к папке загрузок должен быть полным путём от корня «/»"},
        {"ytdlp_path", "bin/yt-dlp", "Путь к yt-dlp должен быть полным путём от корня «/»"},
    };
    // A second connection to the app's own database. The app is not restarted between cases, so
    // the refusals below show that it reads the stored values at the time of use.
    auto pool = db::open_database(app.state->db_path());
    ASSERT_TRUE(pool) << pool.error();
    for (const Case& c : cases) {
        // Written as an older version, or another program, could have left it.
        ASSERT_TRUE(pool->execute("DELETE FROM settings"));
        // The values are bound as parameters, so the NUL inside the first path is not part of the
        // SQL text.
        ASSERT_TRUE(
            pool->execute("INSERT INTO settings(key, value) VALUES (?1, ?2)", {c.key, c.value}));
        auto started =
            start_download_core(*app.state, http.url("/v.mp4"), std::nullopt, info, selection);
        // Fatal, since `error()` is read next and exists only on a refusal.
        ASSERT_FALSE(started) << c.key;
        EXPECT_EQ(started.error(), c.text);
        // The bad setting refuses the import as a whole, with the same text as the direct start. A
        // bad yt-dlp path does so too, even though the entry's provider is "http".
        EXPECT_EQ(app.call("import_queue", import_args), CommandReply::reject_message(c.text));
        // Neither refused route may leave a task behind.
        EXPECT_EQ(app.call("list_tasks"), CommandReply::resolve_text("[]"));
    }
    // If the path were cut at its NUL, the folder "dl" would appear here. If the relative one were
    // used, it would appear in the working directory.
    EXPECT_FALSE(std::filesystem::exists(cut_to));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / relative));

    // Once the value is usable again, both go ahead.
    ASSERT_TRUE(pool->execute("DELETE FROM settings"));
    // With the table empty the defaults apply. The import then answers 1 for its single entry,
    // although the same link was started just before.
    EXPECT_TRUE(start_download_core(*app.state, http.url("/v.mp4"), std::nullopt, info, selection));
    EXPECT_EQ(app.call("import_queue", import_args), CommandReply::resolve_text("1"));
}

TEST(StoredSettings, AToolPathStoredWithoutTheCheckIsNotHandedToTheToolLookup) {
    AppFixture app;
    struct Case {
        std::string ytdlp;
        std::string ffmpeg;
        bool ytdlp_kept;
        bool ffmpeg_kept;
    };
    // The pairs mix good and bad values, so each path is seen to be judged by itself: one refused
    // tool must not take the other with it.
    const Case cases[] = {
        {"bin/yt-dlp", std::string("/usr/bin/ffmpeg") + '\0' + "x", false, false},
        {"/opt/yt-dlp", "~/ffmpeg", true, false},
        {"/usr/bin/yt-\tdlp", "/opt/ffmpeg", false, true},
    };
    for (const Case& c : cases) {
        {
            // The inner block closes this connection before the app's state is replaced.
            auto pool = db::open_database(app.state->db_path());
            ASSERT_TRUE(pool) << pool.error();
            ASSERT_TRUE(pool->execute("DELETE FROM settings"));
            ASSERT_TRUE(pool->execute(
                "INSERT INTO settings(key, value) VALUES (?1, ?2), (?3, ?4)",
                {std::string("ytdlp_path"), c.ytdlp, std::string("ffmpeg_path"), c.ffmpeg}));
        }
        // As the program's next start loads them.
        app.state.reset();
        // The old state is released first, so the new one loads its settings from the database and
        // cannot reuse anything held in memory.
        app.start();
        const auto custom = app.state->tools()->snapshot_registry().custom_paths;
        EXPECT_EQ(custom.contains(media::ToolKind::yt_dlp), c.ytdlp_kept) << c.ytdlp;
        EXPECT_EQ(custom.contains(media::ToolKind::ffmpeg), c.ffmpeg_kept) << c.ffmpeg;
        // There is no setting for ffprobe: its custom path is present exactly when the ffmpeg one
        // was accepted.
        EXPECT_EQ(custom.contains(media::ToolKind::ffprobe), c.ffmpeg_kept) << c.ffmpeg;
        // `at` throws for a missing key, so the value is read only where the path should have been
        // kept.
        if (c.ytdlp_kept) {
            EXPECT_EQ(custom.at(media::ToolKind::yt_dlp), c.ytdlp);
        }
    }
}

}  // namespace
}  // namespace rurov::app::test
