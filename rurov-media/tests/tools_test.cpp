/*
 * Checks how yt-dlp, ffmpeg and ffprobe are found on disk, and the names and JSON used for them.
 * The lookup tests fill a temporary tools folder and two PATH folders with files, links and
 * folders, then look at which path and source locate_tool gives: a custom path first, then the
 * tools folder, then PATH. The ToolsState tests drive the same lookup from settings. PATH and the
 * current folder belong to the whole process, so scoped helpers change them and put them back when
 * each test ends.
 */
#include "rurov/media/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "rurov/testing/temp_dir.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The kind name is the one read from and written to JSON, the file name is the one looked for in
// folders. They differ for yt-dlp alone, so only that pair would show a mix-up of the two
// functions.
TEST(ToolNames, KindsSourcesAndFileNames) {
    EXPECT_EQ(tool_kind_name(ToolKind::yt_dlp), "ytDlp");
    EXPECT_EQ(tool_kind_name(ToolKind::ffmpeg), "ffmpeg");
    EXPECT_EQ(tool_kind_name(ToolKind::ffprobe), "ffprobe");
    EXPECT_EQ(tool_file_name(ToolKind::yt_dlp), "yt-dlp");
    EXPECT_EQ(tool_file_name(ToolKind::ffmpeg), "ffmpeg");
    EXPECT_EQ(tool_file_name(ToolKind::ffprobe), "ffprobe");
    EXPECT_EQ(tool_source_name(ToolSource::custom), "custom");
    EXPECT_EQ(tool_source_name(ToolSource::rurov), "rurov");
    EXPECT_EQ(tool_source_name(ToolSource::system), "system");
}

// The number of entries is the number of colons plus one: "/a:" gives "/a" and "", and an empty
// value still gives one empty entry. Empty entries must survive because the lookup reads them as
// the current folder. Quotes are ordinary characters here.
TEST(SearchPath, SplitsAtColonsKeepingEmptyEntries) {
    struct Case {
        std::string value;
        std::vector<std::string> entries;
    };
    for (const auto& c :
         {Case{"/a:/b", {"/a", "/b"}}, Case{"/a::/b", {"/a", "", "/b"}}, Case{"/a:", {"/a", ""}},
          Case{"", {""}}, Case{"/with space", {"/with space"}},
          Case{"\"/q\":/r", {"\"/q\"", "/r"}}}) {
        EXPECT_EQ(split_search_path(c.value), c.entries) << c.value;
    }
}

// The last component is replaced whatever it is called, so "/opt/media/ff" gives
// "/opt/media/ffprobe". Where there is no folder or no file name to work from, as with "" and "/",
// the result is the bare relative name.
TEST(CustomPaths, FfprobeLiesBesideFfmpeg) {
    EXPECT_EQ(ffprobe_beside("/opt/media/ff"), fs::path("/opt/media/ffprobe"));
    EXPECT_EQ(ffprobe_beside("/ffmpeg"), fs::path("/ffprobe"));
    EXPECT_EQ(ffprobe_beside("ffmpeg"), fs::path("ffprobe"));
    EXPECT_EQ(ffprobe_beside(""), fs::path("ffprobe"));
    EXPECT_EQ(ffprobe_beside("/"), fs::path("ffprobe"));
    EXPECT_EQ(ffprobe_beside("bin/ffmpeg"), fs::path("bin/ffprobe"));
}

class Lookup : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path tools = dir / "tools";
    fs::path bin_a = dir / "a";
    fs::path bin_b = dir / "b";
    // Must stay below `dir`: members are built in order of declaration, and destroyed in reverse,
    // so PATH is restored before the folder goes. The value leaves out the system folders, so
    // copies installed on the machine cannot turn an expected miss into a hit.
    ScopedEnv path_env{"PATH", (dir / "a").string() + ":" + (dir / "b").string()};

    void SetUp() override {
        fs::create_directories(tools);
        fs::create_directories(bin_a);
        fs::create_directories(bin_b);
    }
    ToolRegistry registry(std::map<ToolKind, fs::path> custom = {}) {
        return ToolRegistry{tools, std::move(custom)};
    }
};

// A copy stands in all three places, so the result shows precedence and not merely that the others
// were absent.
TEST_F(Lookup, CustomPathWinsOverTheToolsFolderAndPath) {
    auto custom = write_script(dir / "my-ytdlp", "echo custom");
    write_script(tools / "yt-dlp", "echo own");
    write_script(bin_a / "yt-dlp", "echo system");
    auto found = locate_tool(registry({{ToolKind::yt_dlp, custom}}), ToolKind::yt_dlp);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, custom);
    EXPECT_EQ(found->second, ToolSource::custom);
}

TEST_F(Lookup, UnusableCustomPathsFallBackToTheToolsFolder) {
    write_script(tools / "yt-dlp", "echo own");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A missing name, a folder and a link to nowhere all count as no custom file. The source must
    // then be `rurov`, since it describes the copy found and not the setting.
    for (const fs::path& custom : {dir / "missing", dir.path(), dir / "dangling"}) {
        auto found = locate_tool(registry({{ToolKind::yt_dlp, custom}}), ToolKind::yt_dlp);
        ASSERT_TRUE(found) << custom;
        EXPECT_EQ(found->first, tools / "yt-dlp") << custom;
        EXPECT_EQ(found->second, ToolSource::rurov) << custom;
    }
}

TEST_F(Lookup, CustomFileThatCannotRunIsStillTheCustomOne) {
    // Found as set, so that running it reports why; the copy in the tools
    // folder is not run in its place.
    write_script(tools / "yt-dlp", "echo own");
    std::ofstream(dir / "plain") << "not executable";
    fs::create_symlink(dir / "plain", dir / "link");
    // The path comes back as it was set, with the link unresolved. /dev/null shows that a custom
    // path need not even be a regular file.
    for (const fs::path& custom : {dir / "plain", dir / "link", fs::path("/dev/null")}) {
        auto found = locate_tool(registry({{ToolKind::yt_dlp, custom}}), ToolKind::yt_dlp);
        ASSERT_TRUE(found) << custom;
        EXPECT_EQ(found->first, custom);
        EXPECT_EQ(found->second, ToolSource::custom);
    }
}

// Stricter than for a custom path: a file without the execute bit or a folder in the first PATH
// entry is passed over, and the search goes on to the next entry.
TEST_F(Lookup, SearchPathInOrderSkippingWhatCannotRun) {
    std::ofstream(bin_a / "ffmpeg") << "not executable";
    fs::create_directories(bin_a / "ffprobe");  // a folder of that name
    write_script(bin_b / "ffmpeg", "true");
    write_script(bin_b / "ffprobe", "true");
    auto ffmpeg = locate_tool(registry(), ToolKind::ffmpeg);
    ASSERT_TRUE(ffmpeg);
    EXPECT_EQ(ffmpeg->first, bin_b / "ffmpeg");
    EXPECT_EQ(ffmpeg->second, ToolSource::system);
    auto ffprobe = locate_tool(registry(), ToolKind::ffprobe);
    ASSERT_TRUE(ffprobe);
    EXPECT_EQ(ffprobe->first, bin_b / "ffprobe");
    EXPECT_FALSE(locate_tool(registry(), ToolKind::yt_dlp));
}

TEST_F(Lookup, LinksAreFollowed) {
    auto target = write_script(dir / "real-ffmpeg", "true");
    fs::create_symlink(target, tools / "ffmpeg");
    // No ffprobe stands in the PATH folders, so a dangling link in the tools folder leaves nothing
    // to find.
    fs::create_symlink(dir / "nowhere", tools / "ffprobe");
    auto found = locate_tool(registry(), ToolKind::ffmpeg);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second, ToolSource::rurov);
    EXPECT_FALSE(locate_tool(registry(), ToolKind::ffprobe));
}

TEST_F(Lookup, AnEmptyPathEntryIsTheCurrentFolder) {
    // Splits into bin_a, "" and bin_b. The empty entry comes before bin_b, so the copy in the
    // current folder must win, and its path is the bare name with no folder in front.
    ScopedEnv path("PATH", bin_a.string() + "::" + bin_b.string());
    write_script(dir / "yt-dlp", "echo here");
    write_script(bin_b / "yt-dlp", "echo b");
    ScopedCwd cwd(dir.path());
    auto found = locate_tool(registry(), ToolKind::yt_dlp);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, fs::path("yt-dlp"));
    EXPECT_EQ(found->second, ToolSource::system);
}

// An unset PATH is not the same as an empty one, which would split into one empty entry and so
// search the current folder.
TEST_F(Lookup, WithoutPathTheSearchEndsAfterTheToolsFolder) {
    ScopedEnv path("PATH", std::nullopt);
    write_script(tools / "ffmpeg", "true");
    EXPECT_TRUE(locate_tool(registry(), ToolKind::ffmpeg));
    EXPECT_FALSE(locate_tool(registry(), ToolKind::ffprobe));
}

TEST_F(Lookup, StateConfiguresCustomPathsFromTheSettings) {
    ToolsState state(tools, ToolSources::defaults(), test_client());
    EXPECT_TRUE(state.update_check_enabled());
    EXPECT_TRUE(state.snapshot_registry().custom_paths.empty());

    core::Settings settings;
    settings.ytdlp_path = (dir / "y").string();
    // One setting yields two custom paths: ffprobe is taken from the folder of ffmpeg, although
    // the file set here is called "ff".
    settings.ffmpeg_path = "/opt/ff/ff";
    settings.auto_update_tools = false;
    state.configure_tools(settings);
    auto snap = state.snapshot_registry();
    EXPECT_EQ(snap.tools_dir, tools);
    EXPECT_EQ(snap.custom_paths,
              (std::map<ToolKind, fs::path>{{ToolKind::yt_dlp, dir / "y"},
                                            {ToolKind::ffmpeg, "/opt/ff/ff"},
                                            {ToolKind::ffprobe, "/opt/ff/ffprobe"}}));
    EXPECT_FALSE(state.update_check_enabled());

    // Configuring again replaces the whole map. Clearing the ffmpeg setting must also drop the
    // ffprobe path derived from it; merging into the old map would leave both behind.
    settings.ffmpeg_path.reset();
    settings.auto_update_tools = true;
    state.configure_tools(settings);
    EXPECT_EQ(state.snapshot_registry().custom_paths,
              (std::map<ToolKind, fs::path>{{ToolKind::yt_dlp, dir / "y"}}));
    EXPECT_TRUE(state.update_check_enabled());
}

TEST_F(Lookup, InterfacesAnswerFromOneSnapshot) {
    ToolsState state(tools, ToolSources::defaults(), test_client());
    write_script(tools / "ffprobe", "true");
    write_script(bin_b / "yt-dlp", "true");
    const ToolPathsProvider& paths = state;
    // ffmpeg is nowhere, which leaves its place empty without keeping the other two from being
    // found, each in a different folder.
    EXPECT_EQ(paths.locate_all_tools(),
              (ToolPaths{std::nullopt, tools / "ffprobe", bin_b / "yt-dlp"}));
    const ToolLocator& locator = state;
    EXPECT_EQ(locator.locate_ytdlp(), bin_b / "yt-dlp");
}

// Absent values are written as null, never left out. In the second case the quote inside the
// problem is escaped, while Cyrillic letters and slashes stay as they are.
TEST(ToolStatusJson, WritesEveryKeyInOrder) {
    EXPECT_EQ(tool_status_json(ToolStatus{ToolKind::ffprobe, {}, {}, {}, {}}),
              R"({"tool":"ffprobe","path":null,"source":null,"version":null,"problem":null})");
    EXPECT_EQ(
        tool_status_json(ToolStatus{ToolKind::yt_dlp, "/usr/bin/yt-dlp", ToolSource::system,
                                    "2023.03.04", "Указанный файл не найден: /x\"y"}),
        R"({"tool":"ytDlp","path":"/usr/bin/yt-dlp","source":"system","version":"2023.03.04",)"
        R"("problem":"Указанный файл не найден: /x\"y"})");
}

TEST(ToolStatusJson, PathsThatAreNotUtf8AreReplaced) {
    // The literals are split because a hex escape takes in every hex digit after it, and "b" is
    // one. The bytes EF BF BD are U+FFFD, put in place of the invalid byte.
    EXPECT_EQ(path_text(fs::path("/tmp/a\xff"
                                 "b")),
              "/tmp/a\xEF\xBF\xBD"
              "b");
}

TEST(ToolKindJson, ReadsExactlyTheThreeNames) {
    for (auto kind : kAllToolKinds) {
        auto read = read_tool_kind(json::Value(std::string(tool_kind_name(kind))));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, kind);
    }
    // Names are matched by case: "ytdlp" is not "ytDlp". A value that is no string is refused as
    // well.
    auto wrong = read_tool_kind(json::Value("ytdlp"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              "unknown variant `ytdlp`, expected one of `ytDlp`, `ffmpeg`, `ffprobe`");
    EXPECT_FALSE(read_tool_kind(json::Value(1)));
}

}  // namespace
}  // namespace rurov::media
