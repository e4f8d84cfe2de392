#include "rurov/core/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rurov/testing/temp_dir.hpp"

namespace rurov::core {
namespace {

TEST(NormalizeSettings, DefaultRecordIsAlreadyNormal) {
    EXPECT_EQ(normalize_settings(Settings{}), Settings{});
}

TEST(NormalizeSettings, BlankTextsBecomeAbsentOthersStayExactly) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {" \t\r\n\v\f", std::nullopt},
        // NEL, NBSP, ogham space, en quad, hair space, line and paragraph
        // separators, narrow NBSP, medium math space, ideographic space.
        {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", std::nullopt},
        {"  /home/user/Видео  ", "  /home/user/Видео  "},
        {"\u200B", "\u200B"},      // zero-width space is not white space
        {" \u180E ", " \u180E "},  // nor is the Mongolian vowel separator
        {"\xC2", "\xC2"},          // a cut sequence is kept as it is
        {"\xC0\xA0", "\xC0\xA0"},  // an overlong space is not a space
    };
    for (const auto& c : cases) {
        Settings s;
        s.download_dir = c.text;
        s.ytdlp_path = c.text;
        s.ffmpeg_path = c.text;
        const auto n = normalize_settings(s);
        EXPECT_EQ(n.download_dir, c.expected) << c.text;
        EXPECT_EQ(n.ytdlp_path, c.expected) << c.text;
        EXPECT_EQ(n.ffmpeg_path, c.expected) << c.text;
    }
}

TEST(NormalizeSettings, CountsAreClampedAndZeroSpeedLimitIsNoLimit) {
    struct Case {
        std::uint32_t given;
        std::uint32_t max_concurrent;
        std::uint32_t connections;
    };
    for (const auto& c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{10, 10, 10}, Case{11, 10, 11},
                          Case{32, 10, 32}, Case{33, 10, 32}, Case{4294967295u, 10, 32}}) {
        Settings s;
        s.max_concurrent = c.given;
        s.connections_per_task = c.given;
        const auto n = normalize_settings(s);
        EXPECT_EQ(n.max_concurrent, c.max_concurrent) << c.given;
        EXPECT_EQ(n.connections_per_task, c.connections) << c.given;
    }
    Settings s;
    s.speed_limit_kbps = 0;
    EXPECT_EQ(normalize_settings(s).speed_limit_kbps, std::nullopt);
    s.speed_limit_kbps = 1;
    EXPECT_EQ(normalize_settings(s).speed_limit_kbps, 1u);
}

TEST(NormalizeSettings, BooleansAreUntouched) {
    Settings s;
    s.clipboard_monitor = false;
    s.notifications = false;
    s.auto_update_tools = false;
    s.auto_update_app = false;
    s.auto_resume = true;
    s.open_folder_when_done = true;
    EXPECT_EQ(normalize_settings(s), s);
}

// The whole path is looked at: a missing folder passes only when the
// nearest part of it that is there is a folder (or a link to one).
TEST(CheckDownloadFolder, AFolderUnderALinkToNothingIsRefusedWhereverTheLinkStands) {
    rurov::testing::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "real");
    std::ofstream(root / "a-file") << "x";
    std::filesystem::create_directory_symlink(root / "nowhere", root / "dangl");
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    std::filesystem::create_directory_symlink(root / "dangl" / "further", root / "chain");
    const std::string dangling = "Папка загрузок указывает на ссылку, которая никуда не ведёт";
    struct Case {
        std::filesystem::path folder;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {root / "real", ""},
        {root / "real" / "new" / "deeper", ""},
        {root / "link" / "new", ""},
        {root / "missing" / "new", ""},
        {root / "dangl", dangling},
        {root / "dangl" / "sub", dangling},
        {root / "dangl" / "sub" / "deeper", dangling},
        {root / "chain" / "sub", dangling},
        {root / "a-file", "Папка загрузок указывает на файл, а не на папку"},
        {root / "a-file" / "sub",
         "Папка загрузок недоступна: в пути стоит файл там, где должна быть папка"},
    };
    for (const Case& c : cases) {
        const auto checked = check_download_folder(c.folder.string());
        EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.folder;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
}

}  // namespace
}  // namespace rurov::core
