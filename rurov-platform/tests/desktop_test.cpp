#include "rurov/platform/desktop.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rurov/testing/scoped_env.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::platform {
namespace {

TEST(DesktopNotify, BodiesAreEscapedForNotificationMarkup) {
    EXPECT_EQ(escape_markup("Видео <b>1</b> & \"2\""),
              "Видео &lt;b&gt;1&lt;/b&gt; &amp; &quot;2&quot;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

// A desktop where no program is registered for anything: every opening fails
// with the system's own (English) text.
TEST(DesktopOpener, FailuresAreWordedInRussianWithTheSystemTextAsDetails) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    const std::string empty = (dir / "empty").string();
    testing::ScopedEnv data_home("XDG_DATA_HOME", empty.c_str());
    testing::ScopedEnv data_dirs("XDG_DATA_DIRS", empty.c_str());
    testing::ScopedEnv config_home("XDG_CONFIG_HOME", empty.c_str());
    testing::ScopedEnv config_dirs("XDG_CONFIG_DIRS", empty.c_str());
    testing::ScopedEnv portal("GTK_USE_PORTAL", nullptr);
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    std::filesystem::create_directories(dir / "folder");
    { std::ofstream(dir / "folder" / "clip.rurovtest") << "x"; }

    struct Case {
        const char* what;
        Status<std::string> result;
        std::string_view head;
    };
    const Case cases[] = {
        {"folder", open_path(dir / "folder"), "Не удалось открыть папку. Подробности: "},
        {"file", open_path(dir / "folder" / "clip.rurovtest"),
         "Не удалось открыть файл. Подробности: "},
        {"revealed file", reveal_path(dir / "folder" / "clip.rurovtest"),
         "Не удалось открыть папку. Подробности: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result.has_value());
        const std::string& text = c.result.error();
        ASSERT_TRUE(text.starts_with(c.head)) << text;
        EXPECT_GT(text.size(), c.head.size()) << "the system's text is kept";
    }
    EXPECT_EQ(opener_failure_text("Не удалось открыть ссылку", ""), "Не удалось открыть ссылку");
}

}  // namespace
}  // namespace rurov::platform
