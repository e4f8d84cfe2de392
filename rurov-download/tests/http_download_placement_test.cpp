/*
 * Checks how place_output moves a finished file to its destination: which name it gets, that files
 * already there keep their content, and that the source survives a failed move. Tests make sources
 * holding "new" and fill destination names with files holding "old", so the content tells which
 * file ended up where. The fixture's file operations let a test step in at the moment of the
 * rename, and its manual clock makes time-stamped names predictable. The last test goes past
 * place_output to the system rename it depends on.
 */
#include <gtest/gtest.h>

#include "http_download_fixture.hpp"
#include "placement.hpp"

namespace rurov::download::testing {
namespace {

class PlacementTest : public ::testing::Test {
  protected:
    // The counter gives every source its own name, so one test can place several files. The stream
    // is a temporary, so the content is flushed and the file closed before the path is returned.
    std::filesystem::path source(std::string content = "new") {
        const auto path = dir_ / "work" / ("result-" + std::to_string(++made_));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void occupy(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "old";
    }

    rurov::testing::TempDir dir_;
    HookedFileOps files_;
    ManualClock clock_{true, 1'700'000'000'123};
    int made_ = 0;
};

TEST_F(PlacementTest, TakenNamesGetTheFirstFreeNumber) {
    struct Case {
        std::vector<std::string> taken;
        std::string target;
        std::string placed;
    };
    // The number goes before the last extension and counting starts at 2. ".mp4" is read as an
    // empty stem with an extension, hence " (2).mp4". In the last case 3 is taken but 2 is free,
    // so 2 is used: the lowest free number, not the highest plus one.
    const std::vector<Case> cases = {
        {{}, "Film.mp4", "Film.mp4"},
        {{"Film.mp4"}, "Film.mp4", "Film (2).mp4"},
        {{"Film.mp4", "Film (2).mp4"}, "Film.mp4", "Film (3).mp4"},
        {{"Film"}, "Film", "Film (2)"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
        {{".mp4"}, ".mp4", " (2).mp4"},
        {{"Film.mp4", "Film (3).mp4"}, "Film.mp4", "Film (2).mp4"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder per case keeps names taken by one case from counting in the next. The first
        // case occupies nothing, so its folder does not exist until place_output makes it.
        const auto folder = dir_ / ("case" + std::to_string(++n)) / "downloads";
        for (const auto& name : c.taken)
            occupy(folder / name);
        const auto from = source();
        auto placed = place_output(files_, clock_, from, folder / c.target);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(*placed, folder / c.placed);
        EXPECT_EQ(read_file(*placed), "new");
        EXPECT_FALSE(std::filesystem::exists(from));
        for (const auto& name : c.taken)
            EXPECT_EQ(read_file(folder / name), "old") << name;
    }
}

TEST_F(PlacementTest, FoldersAndOddNamesAreHandled) {
    // A folder under the planned name counts as taken.
    std::filesystem::create_directories(dir_ / "a" / "Film.mp4");
    auto beside = place_output(files_, clock_, source(), dir_ / "a" / "Film.mp4");
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, dir_ / "a" / "Film (2).mp4");

    // A missing download folder is created with its parents.
    auto deep = place_output(files_, clock_, source(), dir_ / "b" / "c" / "d" / "Film.mp4");
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, dir_ / "b" / "c" / "d" / "Film.mp4");

    // A name that is not valid text, or a path ending in "..": video.mp4.
    auto invalid = place_output(files_, clock_, source(), dir_ / "e" / "Fi\xff.mp4");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(*invalid, dir_ / "e" / "video.mp4");
    std::filesystem::create_directories(dir_ / "f" / "g");
    // The final ".." is treated as an unusable file name and is not resolved, so the file lands in
    // f/g and not in f.
    auto dots = place_output(files_, clock_, source(), dir_ / "f" / "g" / "..");
    ASSERT_TRUE(dots);
    EXPECT_EQ(*dots, dir_ / "f" / "g" / "video.mp4");
}

TEST_F(PlacementTest, AllNumbersTakenGivesTheTimeStampWithoutOverwriting) {
    const auto folder = dir_ / "full";
    occupy(folder / "Film.mp4");
    // With the plain name this takes every name up to number 9999, where counting ends. If that
    // limit were raised, 10000 would be free here and the time stamp never reached.
    for (int n = 2; n <= 9999; ++n)
        occupy(folder / ("Film (" + std::to_string(n) + ").mp4"));
    const std::int64_t ms = clock_.unix_millis();
    // Even the time-stamped name is taken: the next millisecond is used.
    occupy(folder / ("Film (" + std::to_string(ms) + ").mp4"));
    auto placed = place_output(files_, clock_, source(), folder / "Film.mp4");
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, folder / ("Film (" + std::to_string(ms + 1) + ").mp4"));
    EXPECT_EQ(read_file(folder / ("Film (" + std::to_string(ms) + ").mp4")), "old");
}

// Another task takes the name between the look and the move: its file
// stays, and this one goes on to the next name.
TEST_F(PlacementTest, ANameTakenAtTheLastMomentIsNeverOverwritten) {
    const auto folder = dir_ / "race";
    int renames = 0;
    files_.on_rename = [&](const std::filesystem::path& to) -> std::optional<std::error_code> {
        // Only the first rename finds its target taken at the last moment. Returning no value lets
        // the real rename go on, which then meets the file just made.
        if (++renames == 1)
            occupy(to);
        return std::nullopt;
    };
    auto placed = place_output(files_, clock_, source(), folder / "Film.mp4");
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, folder / "Film (2).mp4");
    EXPECT_EQ(read_file(folder / "Film.mp4"), "old");
    EXPECT_EQ(read_file(folder / "Film (2).mp4"), "new");
}

TEST_F(PlacementTest, FailedMovesKeepTheSource) {
    auto missing = place_output(files_, clock_, dir_ / "nothing", dir_ / "x" / "Film.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "Ошибка записи файла: файл или папка не найдены");

    const auto from = source();
    // A refused rename must come back as a write error with the source untouched; it is not made
    // up for by copying.
    files_.on_rename = [](const std::filesystem::path&) -> std::optional<std::error_code> {
        return std::make_error_code(std::errc::cross_device_link);
    };
    auto refused = place_output(files_, clock_, from, dir_ / "y" / "Film.mp4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DownloadErrorKind::write);
    EXPECT_EQ(read_file(from), "new");

    // A download folder that cannot be made: a file stands in its way.
    occupy(dir_ / "blocker");
    files_.on_rename = nullptr;
    auto blocked = place_output(files_, clock_, from, dir_ / "blocker" / "Film.mp4");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), DownloadErrorKind::write);
}

TEST_F(PlacementTest, SystemMoveRefusesATakenName) {
    const auto from = source();
    occupy(dir_ / "z" / "Film.mp4");
    // A plain POSIX rename would silently replace the target. Placement can go on to the next name
    // only because this operation refuses with file_exists instead.
    auto moved = system_file_ops()->rename_noreplace(from, dir_ / "z" / "Film.mp4");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir_ / "z" / "Film.mp4"), "old");
    EXPECT_TRUE(std::filesystem::exists(from));
}

}  // namespace
}  // namespace rurov::download::testing
