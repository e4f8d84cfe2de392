// What a download leaves on the disk: a stored range record only counts
// bytes that a sync has made lasting, a finished file is synced (and the
// folder it was moved into) before the runner reports it, a full disk is
// refused before anything is made, and a finished file is placed on a file
// system that has neither the no-replace rename nor hard links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disk_watch.hpp"
#include "fat_like_files.hpp"
#include "http_download_fixture.hpp"
#include "placement.hpp"
#include "reservation.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;

class LastingWritesTest : public HttpDownloadTest {
  protected:
    // Every stored record is checked against the bytes on the disk; time
    // passes as the bytes arrive, so the sync beat comes mid-download.
    void watch_records() {
        watch_.on_write = [this] { clock_->advance(100ms); };
        store_->after_upsert = [this](const core::SegmentRecord& r) {
            ++records_;
            const std::uint64_t start = r.range_start.value_or(0);
            if (!watch_.lasting(part(), start, start + r.bytes_done))
                ++records_ahead_of_disk_;
            if (r.bytes_done > 0 && !r.done)
                ++records_midway_;
        };
    }

    DiskWatch watch_;
    int records_ = 0;
    int records_ahead_of_disk_ = 0;
    int records_midway_ = 0;
};

// Records are stored only for bytes a sync has covered, and the syncs are
// batched: one per beat for all ranges, not one per write or per range.
TEST_F(LastingWritesTest, RangeRecordsNeverCountBytesThatAreNotOnTheDisk) {
    const std::size_t size = 6 * 1'048'576 + 333;
    const std::size_t connections = 4;
    FileServer server(random_bytes(size, 3));
    watch_records();
    auto done =
        download_http(part(), size, context(connections), source(server.url(), size), watch_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    EXPECT_EQ(records_ahead_of_disk_, 0) << records_ << " records";
    EXPECT_GT(records_midway_, 0);
    EXPECT_GT(watch_.file_syncs(), 0);
    EXPECT_LE(watch_.file_syncs(), watch_.writes() / 10 + static_cast<int>(connections) + 1)
        << watch_.writes() << " writes";

    // Stopped midway, the stored counts are what the disk holds, and the
    // next run continues from them to the exact file.
    std::filesystem::remove(part());
    records_ = records_ahead_of_disk_ = records_midway_ = 0;
    store_->after_upsert = [this, prior = store_->after_upsert](const core::SegmentRecord& r) {
        prior(r);
        if (records_midway_ > 0)
            stop_.request_stop();
    };
    // A local server sends the whole file in a blink: once a sync is under
    // way, the writes give its thread the time to return, so the stop comes
    // mid-way rather than after the last byte on a busy machine.
    watch_.on_write = [this] {
        clock_->advance(100ms);
        if (watch_.file_syncs() > 0 && records_midway_ == 0)
            std::this_thread::sleep_for(20ms);
    };
    auto stopped =
        download_http(part(), size, context(connections), source(server.url(), size), watch_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), DownloadError::stopped());
    EXPECT_EQ(records_ahead_of_disk_, 0);
    for (const auto& r : stored()) {
        const std::uint64_t start = r.range_start.value_or(0);
        EXPECT_TRUE(watch_.lasting(part(), start, start + r.bytes_done)) << r.idx;
    }
    stop_ = std::stop_source();
    watch_records();
    auto resumed =
        download_http(part(), size, context(connections), source(server.url(), size), watch_);
    ASSERT_TRUE(resumed) << to_string(resumed.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    EXPECT_EQ(records_ahead_of_disk_, 0);
}

// A sync runs beside the transfers: while one takes long, the ranges go on
// receiving and writing, and no stored record counts a byte that the
// finished sync did not cover. The first sync starts a beat after the
// transfers, so the server sends at most about 1.25 MiB/s a connection:
// whatever the machine, more than half of the file is still to come then.
TEST_F(LastingWritesTest, TheTransfersGoOnWhileASyncRuns) {
    const std::size_t size = 12 * 1'048'576;
    FileServer server(random_bytes(size, 8));
    server.pause_per_block = std::chrono::milliseconds(50);
    watch_records();
    watch_.hold();
    std::optional<Status<DownloadError>> done;
    std::jthread job([&] {
        done = download_http(part(), size, context(4), source(server.url(), size), watch_);
    });
    const bool began = rurov::testing::wait_for([&] { return watch_.syncs_begun() > 0; });
    const int writes = watch_.writes();
    // 2 MiB more in 64 KiB writes while that sync waits.
    const bool went_on =
        began && rurov::testing::wait_for([&] { return watch_.writes() >= writes + 32; });
    const int written_then = watch_.writes() - writes;
    const int records_then = records_;
    watch_.let_go();
    job.join();
    ASSERT_TRUE(began);
    EXPECT_TRUE(went_on) << "the transfers waited for the sync: " << written_then << " writes";
    EXPECT_EQ(records_then, 0) << "stored before the first sync returned";
    ASSERT_TRUE(done.has_value() && *done) << to_string(done->error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    EXPECT_EQ(records_ahead_of_disk_, 0) << records_ << " records";
    for (const auto& r : stored())
        EXPECT_TRUE(r.done) << r.idx;
}

TEST_F(LastingWritesTest, TheOneRequestRoadSyncsBeforeItsRecordSaysDone) {
    const std::size_t size = 3 * 1'048'576 + 5;
    FileServer server(random_bytes(size, 4));
    watch_records();
    auto done = download_single(part(), context(1), source(server.url(), size), watch_);
    ASSERT_TRUE(done) << to_string(done.error());
    const auto saved = stored();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].done);
    EXPECT_EQ(records_ahead_of_disk_, 0);
    EXPECT_EQ(watch_.file_syncs(), 1);
}

// The runner reports a placed file (which the job then stores as completed)
// only once its bytes, and its name in the folder it was moved into, are on
// the disk: on both ways of fetching, with and without a conversion.
TEST_F(LastingWritesTest, AFinishedFileAndItsFolderAreSyncedBeforeItIsReported) {
    const std::size_t size = 2 * 1'048'576 + 9;
    FileServer server(random_bytes(size, 5));
    struct Case {
        const char* name;
        bool ranges;
    };
    for (const Case c : {Case{"ranges", true}, Case{"one request", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(task_.output_path);
        DiskWatch watch;
        auto placed = run_plan(context(4), task_, http_plan(server, size, c.ranges), {}, watch);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
        EXPECT_TRUE(watch.lasting(*placed, 0, size));
        const auto events = watch.events();
        const std::string moved = "move " + std::filesystem::weakly_canonical(*placed).string();
        const auto move = std::find(events.begin(), events.end(), moved);
        ASSERT_NE(move, events.end()) << ::testing::PrintToString(events);
        const std::string synced =
            "sync " + std::filesystem::weakly_canonical(placed->parent_path()).string();
        EXPECT_NE(std::find(move, events.end(), synced), events.end())
            << ::testing::PrintToString(events);
        // The road synced the part file before it reported it whole: the
        // placement does not sync it again.
        if (!c.ranges) {
            EXPECT_EQ(watch.file_syncs(), 1);
        }
    }
}

// A download that does not fit is refused before its part file is made, on
// both ways of fetching a file of known size.
TEST_F(LastingWritesTest, ADownloadRefusedForRoomLeavesNoPartFile) {
    const std::size_t size = 4 * 1'048'576;
    FileServer server(random_bytes(size, 6));
    files_.on_free_space = [] { return std::optional<std::uint64_t>(1'048'576); };
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges" : "one request");
        auto refused = run_plan(context(4), task_, http_plan(server, size, ranges), {}, files_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(to_string(refused.error()),
                  "Недостаточно места на диске: для загрузки нужно 4.0 МБ, а свободно 1.0 МБ");
        EXPECT_FALSE(std::filesystem::exists(part()));
        EXPECT_EQ(files_.written.load(), 0u);
    }
}

TEST(StatedRoom, AFileSystemThatStatesNoSizeIsNotRefused) {
    struct Case {
        std::uint64_t blocks;
        std::uint64_t available;
        std::uint64_t unit;
        std::optional<std::uint64_t> room;
    };
    const Case cases[] = {
        // What a FAT image through FUSE answers: no size at all.
        {0, 0, 4096, std::nullopt},
        {0, 0, 0, std::nullopt},
        {1000, 0, 4096, 0},
        {1000, 250, 4096, 1'024'000},
        {~std::uint64_t{0}, ~std::uint64_t{0}, 4096, ~std::uint64_t{0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stated_room(c.blocks, c.available, c.unit), c.room) << c.blocks;

    // When the room cannot be learnt, the download goes ahead.
    class NoSize final : public FileOps {
      public:
        Result<std::size_t, std::error_code> write_at(int, std::span<const char> data,
                                                      std::uint64_t) override {
            return data.size();
        }
        Status<std::error_code> set_length(int, std::uint64_t) override { return {}; }
        Result<std::uint64_t, std::error_code> free_space(int) override {
            return fail(std::make_error_code(std::errc::not_supported));
        }
    };
    NoSize files;
    rurov::testing::TempDir dir;
    EXPECT_TRUE(ensure_room(files, dir.path(), ~std::uint64_t{0}));
}

class ReservedPlacementTest : public ::testing::Test {
  protected:
    std::filesystem::path source() {
        const auto path = dir_ / "work" / ("result-" + std::to_string(++made_));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "new";
        return path;
    }
    void occupy(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "old";
    }

    void SetUp() override {
        // Neither the no-replace rename nor hard links (FAT through FUSE,
        // many network shares): the name is reserved with an exclusive
        // create and the rename replaces only that reservation.
        files_.no_exclusive_rename = true;
        files_.no_hard_links = true;
    }

    rurov::testing::TempDir dir_;
    FatLikeFiles files_;
    ManualClock clock_{true};
    int made_ = 0;
};

TEST_F(ReservedPlacementTest, AFinishedFileIsPlacedAndATakenNameIsNeverOverwritten) {
    const auto folder = dir_ / "fat";

    // A free name.
    const auto first = source();
    auto placed = place_output(files_, clock_, first, folder / "Film.mp4");
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, folder / "Film.mp4");
    EXPECT_EQ(read_file(*placed), "new");
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_GT(files_.refused_flags.load(), 0);
    EXPECT_GT(files_.refused_links.load(), 0);

    // A taken name: the next number, the old file untouched.
    occupy(folder / "Clip.mp4");
    auto beside = place_output(files_, clock_, source(), folder / "Clip.mp4");
    ASSERT_TRUE(beside) << to_string(beside.error());
    EXPECT_EQ(*beside, folder / "Clip (2).mp4");
    EXPECT_EQ(read_file(folder / "Clip.mp4"), "old");

    // A name taken between the look and the reservation.
    files_.on_step = [&](std::string_view step, const std::filesystem::path& to) {
        if (step == "reserve" && to == folder / "Race.mp4")
            occupy(to);
    };
    auto raced = place_output(files_, clock_, source(), folder / "Race.mp4");
    ASSERT_TRUE(raced) << to_string(raced.error());
    EXPECT_EQ(*raced, folder / "Race (2).mp4");
    EXPECT_EQ(read_file(folder / "Race.mp4"), "old");
    EXPECT_EQ(read_file(folder / "Race (2).mp4"), "new");
}

TEST_F(ReservedPlacementTest, AFailedRenameGivesTheReservedNameBack) {
    const auto folder = dir_ / "fat";
    const auto from = source();
    files_.on_replace = [] {
        return std::optional<std::error_code>(std::error_code(EIO, std::system_category()));
    };
    auto failed = place_output(files_, clock_, from, folder / "Film.mp4");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DownloadErrorKind::write);
    EXPECT_EQ(read_file(from), "new");
    EXPECT_FALSE(std::filesystem::exists(folder / "Film.mp4"));
}

// A run cut off between the reservation and the rename (a crash, a power
// cut) leaves an empty file under the final name. The task's next placement
// takes that name back, and never a file that is not its own reservation.
TEST_F(ReservedPlacementTest, AReservationLeftByACutOffRunIsTakenBackByItsTask) {
    const auto folder = dir_ / "fat";
    auto cut_off_at = [&](const std::filesystem::path& target) {
        files_.on_replace = [] {
            return std::optional<std::error_code>(std::error_code(EIO, std::system_category()));
        };
        files_.removes_nothing = true;
        EXPECT_FALSE(place_output(files_, clock_, source(), target));
        files_.on_replace = nullptr;
        files_.removes_nothing = false;
        ASSERT_TRUE(std::filesystem::is_regular_file(target));
        EXPECT_EQ(std::filesystem::file_size(target), 0u);
    };

    cut_off_at(folder / "Film.mp4");
    auto again = place_output(files_, clock_, source(), folder / "Film.mp4");
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(*again, folder / "Film.mp4");
    EXPECT_EQ(read_file(folder / "Film.mp4"), "new");
    EXPECT_FALSE(std::filesystem::exists(folder / "Film (2).mp4"));
    EXPECT_FALSE(std::filesystem::exists(reservation_note(dir_ / "work")));

    // The reserved name written to since: someone else's file, kept.
    cut_off_at(folder / "Clip.mp4");
    std::ofstream(folder / "Clip.mp4", std::ios::binary) << "theirs";
    auto beside = place_output(files_, clock_, source(), folder / "Clip.mp4");
    ASSERT_TRUE(beside) << to_string(beside.error());
    EXPECT_EQ(*beside, folder / "Clip (2).mp4");
    EXPECT_EQ(read_file(folder / "Clip.mp4"), "theirs");

    // An empty file that no note of this task names: kept as well.
    std::ofstream(folder / "Empty.mp4", std::ios::binary).flush();
    auto empty = place_output(files_, clock_, source(), folder / "Empty.mp4");
    ASSERT_TRUE(empty) << to_string(empty.error());
    EXPECT_EQ(*empty, folder / "Empty (2).mp4");
    EXPECT_TRUE(std::filesystem::exists(folder / "Empty.mp4"));

    // A note cut short names nothing.
    cut_off_at(folder / "Short.mp4");
    const auto note = reservation_note(dir_ / "work");
    const std::string whole = read_file(note);
    std::ofstream(note, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 1);
    auto cut = place_output(files_, clock_, source(), folder / "Short.mp4");
    ASSERT_TRUE(cut) << to_string(cut.error());
    EXPECT_EQ(*cut, folder / "Short (2).mp4");
    EXPECT_TRUE(std::filesystem::exists(folder / "Short.mp4"));
}

}  // namespace
}  // namespace rurov::download::testing
