// Downloads on a file system that refuses to size a file ahead and has
// neither the no-replace rename nor hard links (FAT through FUSE, many
// network shares), stood in for on the test's own disk; and the reservation
// of the final name that such a file system needs, cut off at each step.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "fat_like_files.hpp"
#include "http_download_fixture.hpp"
#include "placement.hpp"
#include "reservation.hpp"
#include "rurov/download/runner.hpp"

namespace rurov::download::testing {
namespace {

class FatLikeTest : public HttpDownloadTest {
  protected:
    void SetUp() override {
        HttpDownloadTest::SetUp();
        std::filesystem::remove_all(work_);
        fat_.length_refusal = EPERM;
        fat_.no_exclusive_rename = true;
        fat_.no_hard_links = true;
    }

    // The names beside the placed files in the download folder.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out"))
            out.insert(entry.path().filename().string());
        return out;
    }

    FatLikeFiles fat_;
};

// A length the file system refuses is only a size not known ahead: the
// ranges write at their offsets and the file grows as the bytes come. The
// finished file is placed through a reservation of its name.
TEST_F(FatLikeTest, ARefusedLengthAndNoNoReplaceMoveStillPlaceTheFile) {
    const std::size_t size = 3 * 1'048'576 + 17;
    FileServer server(random_bytes(size));
    std::set<std::string> placed_names;
    for (const int refusal : {EPERM, EOPNOTSUPP, EINVAL}) {
        for (const std::size_t connections : {1, 4}) {
            SCOPED_TRACE(std::to_string(refusal) + " " + std::to_string(connections));
            fat_.length_refusal = refusal;
            fat_.sized = 0;
            auto placed =
                run_plan(context(connections), task_, http_plan(server, size, true), {}, fat_);
            ASSERT_TRUE(placed) << to_string(placed.error());
            EXPECT_GT(fat_.sized, 0);
            EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
            placed_names.insert(placed->filename().string());
            EXPECT_EQ(names(), placed_names) << "no work folder, no note, no reservation left";
        }
    }
}

// A disk that misplaces a block of what is written, where files grow only
// at their end: the finished file reads back other than it was written, and
// the download fails, whichever way it was fetched; nothing of it is
// placed, and no record says done of the bytes the disk did not keep.
TEST_F(FatLikeTest, ADiskThatMisplacesABlockFailsTheDownload) {
    const std::size_t size = 3 * 1'048'576;
    FileServer server(random_bytes(size));
    fat_.swaps_a_block = true;
    const std::pair<std::size_t, bool> ways[] = {{1, true}, {4, true}, {4, false}};
    for (const auto& [connections, ranges] : ways) {
        SCOPED_TRACE(std::to_string(connections) + (ranges ? " ranged" : " one request"));
        auto placed =
            run_plan(context(connections), task_, http_plan(server, size, ranges), {}, fat_);
        ASSERT_FALSE(placed) << "said complete: " << placed->string();
        EXPECT_EQ(to_string(placed.error()), to_string(stored_with_errors()));
        EXPECT_TRUE(is_retryable(placed.error()));
        EXPECT_EQ(names(), std::set<std::string>{".rurov-t1"}) << "nothing placed";
        for (const auto& record : stored())
            EXPECT_FALSE(record.done);
    }
}

// A full disk stays the full-disk refusal, and a run that wrote nothing
// leaves no work folder.
TEST_F(FatLikeTest, AFullDiskIsRefusedAndLeavesNoWorkFolder) {
    const std::size_t size = 3 * 1'048'576;
    FileServer server(random_bytes(size));
    for (const int full : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(full);
        fat_.length_refusal = full;
        auto refused = run_plan(context(4), task_, http_plan(server, size, true), {}, fat_);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(is_disk_full(refused.error())) << to_string(refused.error());
        EXPECT_FALSE(std::filesystem::exists(work_));
        EXPECT_EQ(server.requests(), 0);
    }
}

// A step of the reservation that fails leaves neither a note nor a
// reservation, and the finished file where it was.
TEST_F(FatLikeTest, AFailedReservationLeavesNoNote) {
    const auto folder = dir_ / "work";
    std::filesystem::create_directories(folder);
    const auto from = folder / "result.mp4";
    std::ofstream(from, std::ios::binary) << "new";
    fat_.length_refusal.reset();
    fat_.note_sync_error = EIO;
    auto failed = place_output(fat_, *clock_, from, dir_ / "fat" / "Film.mp4");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DownloadErrorKind::write);
    EXPECT_EQ(read_file(from), "new");
    EXPECT_FALSE(std::filesystem::exists(reservation_note(folder)));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "fat" / "Film.mp4"));
}

// A placement cut off at each step of the reservation (the process ends
// there), then the task's next placement of the same name, with a file of
// the user's own put under the name meanwhile where the case says so.
TEST_F(FatLikeTest, APlacementCutOffAtEachStepTakesBackOnlyItsOwnReservation) {
    struct Case {
        std::string step;     // where the process ends
        bool theirs;          // the user then puts an empty read-only file there
        std::string placed;   // where the next placement puts the file
        std::string at_name;  // what stays under the name: "" empty, "-" nothing
    };
    const Case cases[] = {
        // Noted, nothing reserved yet: the note names no file of ours.
        {"reserve", false, "Film.mp4", "second"},
        {"reserve", true, "Film (2).mp4", ""},
        // Reserved, its identity not noted yet: nothing is taken back.
        {"identify", false, "Film (2).mp4", ""},
        // Reserved and noted: the reservation, and only it, is taken back.
        {"rename", false, "Film.mp4", "second"},
        {"rename", true, "Film (2).mp4", ""},
        // Moved, the note not yet removed: the placed file stays.
        {"forget", false, "Film (2).mp4", "first"},
    };
    fat_.length_refusal.reset();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + (c.theirs ? " theirs" : ""));
        const auto folder = dir_ / ("work" + std::to_string(++round));
        const auto target = dir_ / ("fat" + std::to_string(round)) / "Film.mp4";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "first", std::ios::binary) << "first";
        std::ofstream(folder / "second", std::ios::binary) << "second";

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fat_.notes_removed = 0;
            fat_.on_step = [&](std::string_view step, const std::filesystem::path&) {
                if (step == c.step)
                    ::_exit(0);
            };
            (void)place_output(fat_, *clock_, folder / "first", target);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not cut off at the step";

        if (c.theirs) {
            std::filesystem::remove(target);
            std::ofstream(target, std::ios::binary).flush();
            ::chmod(target.c_str(), 0444);
        }
        auto placed = place_output(fat_, *clock_, folder / "second", target);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(*placed, target.parent_path() / c.placed);
        EXPECT_EQ(read_file(*placed), "second");
        if (c.at_name == "-") {
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            ASSERT_TRUE(std::filesystem::exists(target));
            EXPECT_EQ(read_file(target), c.at_name);
        }
        EXPECT_FALSE(std::filesystem::exists(reservation_note(folder)));
    }
}

// A note written before identities were noted names a file but not which:
// it is read, takes nothing back, and goes.
TEST_F(FatLikeTest, ANoteWithoutAnIdentityTakesNothingBack) {
    const auto folder = dir_ / "work";
    const auto target = dir_ / "fat" / "Film.mp4";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary).flush();
    std::ofstream(reservation_note(folder), std::ios::binary)
        << "rurov-reservation 1\n" + target.string() + "\n";
    std::ofstream(folder / "result.mp4", std::ios::binary) << "new";
    fat_.length_refusal.reset();
    auto placed = place_output(fat_, *clock_, folder / "result.mp4", target);
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, target.parent_path() / "Film (2).mp4");
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(reservation_note(folder)));
}

// A fresh download of a known size asks the file system for its room once.
TEST_F(FatLikeTest, AFreshDownloadAsksForRoomOnce) {
    const std::size_t size = 3 * 1'048'576;
    FileServer server(random_bytes(size));
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges);
        std::filesystem::remove(task_.output_path);
        int asked = 0;
        files_.on_free_space = [&] {
            ++asked;
            return std::optional<std::uint64_t>();
        };
        auto placed = run_plan(context(4), task_, http_plan(server, size, ranges), {}, files_);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(asked, 1);
    }
}

}  // namespace
}  // namespace rurov::download::testing
