/*
 * Checks the escaping of notification text, and that opening or revealing something either fails
 * with a Russian message or starts the default program with the user's own environment. Both
 * opener tests build a small desktop in a temporary folder, point the XDG variables at it and only
 * then call the openers. In the first nothing is registered; in the second a shell script records
 * the environment it was given, and the test reads that record back.
 */
#include "rurov/platform/desktop.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "rurov/testing/scoped_env.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

TEST(DesktopNotify, BodiesAreEscapedForNotificationMarkup) {
    // The ampersands of the entities themselves must not be escaped again: `<` becomes `&lt;`, not
    // `&amp;lt;`.
    EXPECT_EQ(escape_markup("Видео <b>1</b> & \"2\""),
              "Видео &lt;b&gt;1&lt;/b&gt; &amp; &quot;2&quot;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

// The desktop's program registry and settings read from `data` and
// `config` alone, without a portal or a session bus to ask. GLib reads the
// XDG folders once per process, so each test that sets them needs a process
// of its own, as ctest runs them.
struct DesktopDirs {
    DesktopDirs(const std::string& data, const std::string& config)
        : data_home("XDG_DATA_HOME", data.c_str()),
          data_dirs("XDG_DATA_DIRS", data.c_str()),
          config_home("XDG_CONFIG_HOME", config.c_str()),
          config_dirs("XDG_CONFIG_DIRS", config.c_str()) {}
    testing::ScopedEnv data_home, data_dirs, config_home, config_dirs;
    testing::ScopedEnv portal{"GTK_USE_PORTAL", nullptr};
    testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
};

// A desktop where no program is registered for anything: every opening fails
// in Russian, details included (GLib's own text would be English here).
TEST(DesktopOpener, FailuresAreWordedInRussianWithTheSystemTextAsDetails) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    const std::string empty = (dir / "empty").string();
    // One empty folder serves as both data and config, so there are neither desktop entries nor
    // default programs to find.
    const DesktopDirs desktop(empty, empty);
    std::filesystem::create_directories(dir / "folder");
    { std::ofstream(dir / "folder" / "clip.rurovtest") << "x"; }

    struct Case {
        const char* what;
        Status<std::string> result;
        std::string_view head;
    };
    // The openers run here, while the array is initialised, so the folder, the clip and the
    // environment must be in place by now; the loop below only compares. Revealing a file is
    // expected to fail with the folder's wording, and a missing file to be reported as not found
    // although no program handles its type either.
    const Case cases[] = {
        {"folder", open_path(dir / "folder"),
         "Не удалось открыть папку. Подробности: нет программы для просмотра папок"},
        {"file", open_path(dir / "folder" / "clip.rurovtest"),
         "Не удалось открыть файл. Подробности: нет программы для файлов этого типа"},
        {"revealed file", reveal_path(dir / "folder" / "clip.rurovtest"),
         "Не удалось открыть папку. Подробности: нет программы для просмотра папок"},
        {"missing file", open_path(dir / "folder" / "gone.rurovtest"),
         "Не удалось открыть файл. Подробности: файл не найден"},
        {"link", open_uri("rurovtest-scheme:x"),
         "Не удалось открыть ссылку. Подробности: нет программы для таких ссылок"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error(), c.head);
    }
    // With no details to give, the text ends after the first part, without a dangling
    // "Подробности".
    EXPECT_EQ(opener_failure_text("Не удалось открыть ссылку", ""), "Не удалось открыть ссылку");
}

// The environment a program gets, as its lines ("NAME=value"), once the
// handler below has written it.
std::set<std::string> written_environment(const std::filesystem::path& file) {
    std::set<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

// A desktop whose default program for folders and for https links writes the
// environment it was started with next to what it opened.
TEST(DesktopOpener, OpenedProgramsGetTheUsersEnvironmentWithoutTheProgramsOwn) {
    testing::TempDir dir;
    const std::filesystem::path handler = dir / "handler.sh";
    {
        std::ofstream out(handler);
        // An absolute path as argument names the record after itself, so opening `opened` writes
        // `opened.env`; anything else, such as a link, goes to `link.env`. The record is written
        // as `.part` and renamed, so a test that sees the `.env` file finds it complete.
        out << "#!/bin/sh\n"
            << "case \"$1\" in /*) out=\"$1\" ;; *) out=\"" << (dir / "link").string()
            << "\" ;; esac\n"
            << "env > \"$out.part\" && mv \"$out.part\" \"$out.env\"\n";
    }
    ::chmod(handler.c_str(), 0755);
    std::filesystem::create_directories(dir / "data" / "applications");
    std::filesystem::create_directories(dir / "config");
    // `%f` hands the handler a local path and `%u` a URI, which is what sends the two entries into
    // different branches of the script.
    for (const auto& [file, exec, types] :
         {std::tuple{"rurov-folders.desktop", "%f", "inode/directory;"},
          std::tuple{"rurov-links.desktop", "%u", "x-scheme-handler/https;"}}) {
        std::ofstream(dir / "data" / "applications" / file)
            << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << handler.string() << ' '
            << exec << "\nMimeType=" << types << "\n";
    }
    std::ofstream(dir / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=rurov-folders.desktop\n"
           "x-scheme-handler/https=rurov-links.desktop\n";
    const std::string data = (dir / "data").string(), config = (dir / "config").string();
    const DesktopDirs desktop(data, config);
    // Three cases: a variable only the user sets, one that both the user and the program set, and
    // one that is the program's alone.
    testing::ScopedEnv users("RUROV_TEST_USERS", "kept");
    testing::ScopedEnv users_own("RUROV_TEST_USER_SET", "by the user");
    testing::ScopedEnv own("RUROV_TEST_OWN", nullptr);

    // Called after the user's values are in place and before anything is opened. The program sees
    // its own value only where the user had none, as the two checks below show.
    set_own_environment("RUROV_TEST_OWN", "1");
    set_own_environment("RUROV_TEST_USER_SET", "by the program");
    EXPECT_STREQ(std::getenv("RUROV_TEST_OWN"), "1");
    EXPECT_STREQ(std::getenv("RUROV_TEST_USER_SET"), "by the user");

    std::filesystem::create_directories(dir / "opened");
    std::filesystem::create_directories(dir / "revealed");
    { std::ofstream(dir / "revealed" / "clip.mp4") << "x"; }
    struct Case {
        const char* what;
        Status<std::string> result;
        std::filesystem::path written;
    };
    // The revealed clip is recorded as `revealed.env`, not `clip.mp4.env`, because the handler is
    // given the folder that holds it.
    const Case cases[] = {
        {"folder", open_path(dir / "opened"), dir / "opened.env"},
        {"revealed file", reveal_path(dir / "revealed" / "clip.mp4"), dir / "revealed.env"},
        {"link", open_uri("https://example.invalid/page"), dir / "link.env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.result.has_value()) << c.result.error();
        // A successful result does not mean the handler has finished, so its record is waited for.
        ASSERT_TRUE(testing::wait_for([&] { return std::filesystem::exists(c.written); }))
            << "the handler was not started";
        const auto env = written_environment(c.written);
        EXPECT_TRUE(env.contains("RUROV_TEST_USERS=kept"));
        EXPECT_TRUE(env.contains("RUROV_TEST_USER_SET=by the user"));
        // Matched by name up to the `=`, so the program's own variable fails the test whatever its
        // value, even an empty one.
        for (const auto& line : env)
            EXPECT_FALSE(line.starts_with("RUROV_TEST_OWN=")) << line;
    }
}

}  // namespace
}  // namespace rurov::platform
