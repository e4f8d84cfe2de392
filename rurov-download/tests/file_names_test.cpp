#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_names.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::download {
namespace {

struct StemCase {
    std::optional<std::string> title;
    std::string stem;
};

TEST(FileStem, CleansTitles) {
    const std::vector<StemCase> cases = {
        {"CON", "_CON"},
        {"con.mp4 remix", "_con.mp4 remix"},
        {"Aux ", "_Aux"},
        {"lpt9", "_lpt9"},
        {"COM10", "COM10"},
        {"COM0", "COM0"},
        {"12:30 news", "12-30 news"},
        {"Title: Sub", "Title - Sub"},
        {"a:b", "a -b"},
        {":1", "-1"},
        {"What?", "What"},
        {"a/b|c", "a_b_c"},
        {"x*<y>\\z", "x__y__z"},
        {"  many   words\t\there  ", "many words here"},
        {"....", "video"},
        {"?", "video"},
        {std::nullopt, "video"},
        {"say \"hi\"", "say 'hi'"},
        {"tab\x01"
         "ctl\x7f"
         "del",
         "tab ctl del"},
        {"end. . .", "end"},
        {"nbsp\xc2\xa0 and\xe3\x80\x80ideo", "nbsp and ideo"},
        {"bad\xff"
         "byte",
         "bad\xef\xbf\xbd"
         "byte"},
        // A cut sequence gives one U+FFFD per byte, as every lone bad byte does.
        {"cut\xe2\x82"
         "x",
         "cut\xef\xbf\xbd\xef\xbf\xbd"
         "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_file_stem(c.title, "mp4"), c.stem) << c.title.value_or("(none)");
    }
}

// A title that already names the output's extension keeps one extension,
// and no bidirectional control can make the shown name end otherwise.
TEST(FileStem, DropsTheOutputExtensionAndBidiControls) {
    const std::vector<StemCase> cases = {
        {"clip.mp4", "clip"},
        {"clip.MP4", "clip"},
        {"clip.mp4 . ", "clip"},
        {"clip.mp4.mp4", "clip"},
        {"clip..mp4", "clip"},
        {".mp4", "video"},
        {"clip.mp4 remix", "clip.mp4 remix"},
        {"clip.mkv", "clip.mkv"},
        {"clipmp4", "clipmp4"},
        {"photo\u202egpj.exe", "photogpj.exe"},
        {"a\u202ab\u202bc\u202cd\u202de", "abcde"},
        {"a\u2066b\u2067c\u2068d\u2069e", "abcde"},
        {"\u202e.mp4", "video"},
        {"keeps\u200fmarks", "keeps\u200fmarks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_file_stem(c.title, "mp4"), c.stem) << *c.title;
    }
    EXPECT_EQ(build_file_stem("song.m4a", "m4a"), "song");
    EXPECT_EQ(build_file_stem("song.m4a", ""), "song.m4a");
}

TEST(FileStem, KeepsAtMost140Characters) {
    const std::string title(300, 'a');
    EXPECT_EQ(build_file_stem(title, "mp4"), std::string(140, 'a'));
    // Cut, then trailing full stops and spaces go.
    const std::string dotted = std::string(138, 'b') + " ." + std::string(50, 'c');
    EXPECT_EQ(build_file_stem(dotted, "mp4"), std::string(138, 'b'));
}

// File names are limited in bytes: 140 Cyrillic letters are 280 bytes, more
// than a file name may hold with its extension and the placement suffix.
TEST(FileStem, LimitsTheNameInBytesLeavingRoomForSuffixAndExtension) {
    std::string title;
    for (int i = 0; i < 200; ++i)
        title += "я";
    const std::string stem = build_file_stem(title, "mp4");
    EXPECT_LE(stem.size() + kPlacementSuffixBytes + 1 + 3, kMaxFileNameBytes);
    EXPECT_EQ(stem.size(), 234u);  // 117 whole letters of two bytes each
    EXPECT_EQ(stem.substr(0, 4), "яя");

    // Four-byte characters are never cut in half.
    std::string emoji;
    for (int i = 0; i < 100; ++i)
        emoji += "\xf0\x9f\x98\x80";
    const std::string e = build_file_stem(emoji, "webm");
    EXPECT_EQ(e.size() % 4, 0u);
    EXPECT_LE(e.size() + kPlacementSuffixBytes + 1 + 4, kMaxFileNameBytes);

    // No room at all: the stem is "video".
    EXPECT_EQ(build_file_stem("title", std::string(250, 'x')), "video");
}

TEST(FileNames, JoinsTheOutputPath) {
    EXPECT_EQ(join_output_path("/home/u/Downloads", "a.mp4"), "/home/u/Downloads/a.mp4");
    EXPECT_EQ(join_output_path("/home/u/Downloads/", "a.mp4"), "/home/u/Downloads/a.mp4");
    EXPECT_EQ(join_output_path("", "a.mp4"), "a.mp4");
}

TEST(FileNames, WorkDirLiesBesideTheOutput) {
    EXPECT_EQ(work_dir_path("/d/film.mp4", "ab0001"), "/d/.rurov-ab0001");
    EXPECT_EQ(work_dir_path("/film.mp4", "x"), "/.rurov-x");
    EXPECT_EQ(work_dir_path("film.mp4", "x"), ".rurov-x");
    EXPECT_EQ(work_dir_path("", "x"), "./.rurov-x");
    EXPECT_EQ(work_dir_path("/", "x"), "./.rurov-x");
}

TEST(FileNames, RemoveWorkDirDeletesOnlyTheWorkFolder) {
    rurov::testing::TempDir dir;
    const auto output = dir / "film.mp4";
    std::ofstream(output) << "done";
    std::filesystem::create_directories(dir / ".rurov-t1" / "sub");
    std::ofstream(dir / ".rurov-t1" / "sub" / "0-000000.part") << "x";
    remove_work_dir(output, "t1");
    EXPECT_FALSE(std::filesystem::exists(dir / ".rurov-t1"));
    EXPECT_TRUE(std::filesystem::exists(output));
    remove_work_dir(output, "t1");  // already gone: no error

    // A link in the folder's place goes, and what it names stays.
    std::filesystem::create_directories(dir / "other");
    std::ofstream(dir / "other" / "keep") << "x";
    std::filesystem::create_directory_symlink(dir / "other", dir / ".rurov-t1");
    remove_work_dir(output, "t1");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / ".rurov-t1")));
    EXPECT_TRUE(std::filesystem::exists(dir / "other" / "keep"));

    // Another user's folder under the name is theirs.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(dir / ".rurov-t2");
        std::ofstream(dir / ".rurov-t2" / "theirs") << "x";
        ASSERT_EQ(::chown((dir / ".rurov-t2").c_str(), 65534, 65534), 0);
        remove_work_dir(output, "t2");
        EXPECT_TRUE(std::filesystem::exists(dir / ".rurov-t2" / "theirs"));
    }
}

TEST(FileNames, RemoveWorkDirRemovesNothingOutsideTheTasksOwnName) {
    rurov::testing::TempDir dir;
    const auto victim = dir / "victim";
    const auto downloads = dir / "downloads";
    struct Case {
        const char* what;
        std::filesystem::path output;
        std::string id;
    };
    const Case cases[] = {
        // The system sees ".../victim" and nothing after the NUL.
        {"NUL in the folder", victim.string() + std::string(1, '\0') + "x/film.mp4", "t1"},
        {"NUL in the folder's name",
         (victim / ".rurov-t1").string() + std::string(1, '\0') + "/film.mp4", "t1"},
        {"a path in the id", downloads / "film.mp4", "t1/../../victim"},
        {"NUL in the id", downloads / "film.mp4", std::string("t1") + '\0' + "/../../victim"},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(victim / ".rurov-t1");
        std::filesystem::create_directories(downloads / ".rurov-t1");
        std::ofstream(victim / "mine.txt") << "x";
        remove_work_dir(c.output, c.id);
        EXPECT_TRUE(std::filesystem::exists(victim / "mine.txt")) << c.what;
        EXPECT_TRUE(std::filesystem::exists(victim / ".rurov-t1")) << c.what;
        EXPECT_TRUE(std::filesystem::exists(downloads / ".rurov-t1")) << c.what;
    }

    // A file under the name is not a work folder.
    std::ofstream(downloads / ".rurov-t3") << "x";
    remove_work_dir(downloads / "film.mp4", "t3");
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads / ".rurov-t3"));
}

}  // namespace
}  // namespace rurov::download
