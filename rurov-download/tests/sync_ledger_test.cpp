// The ledger of a stream run's syncs: a round covers exactly what was noted
// before it was taken, syncs its files and folder all at once, and a failed
// sync stores nothing.

#include "sync_ledger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "disk_watch.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::download::detail {
namespace {

using namespace std::chrono_literals;

// Real writes; syncs that note which file (by inode) or folder they covered,
// may fail for one file, and may wait until `together` syncs are under way
// at once (failing when they never are, so that one after another fails).
class SyncStandIn final : public testing::RealFileOps {
  public:
    std::size_t together = 1;
    ino_t failing = 0;

    Status<std::error_code> sync(int fd) override {
        struct stat st {};
        ::fstat(fd, &st);
        if (!meet())
            return fail(std::make_error_code(std::errc::timed_out));
        std::lock_guard lock(mutex_);
        synced_.insert(st.st_ino);
        if (st.st_ino == failing)
            return fail(std::make_error_code(std::errc::io_error));
        return {};
    }
    Status<std::error_code> sync_folder(int) override {
        if (!meet())
            return fail(std::make_error_code(std::errc::timed_out));
        std::lock_guard lock(mutex_);
        ++folders_;
        return {};
    }

    std::set<ino_t> synced() {
        std::lock_guard lock(mutex_);
        return synced_;
    }
    int folders() {
        std::lock_guard lock(mutex_);
        return folders_;
    }

  private:
    // Waits until `together` syncs have begun; false when they never do.
    bool meet() {
        std::unique_lock lock(mutex_);
        ++begun_;
        met_.notify_all();
        return met_.wait_for(lock, 10s, [this] { return begun_ >= together; });
    }

    std::mutex mutex_;
    std::condition_variable met_;
    std::size_t begun_ = 0;
    std::set<ino_t> synced_;
    int folders_ = 0;
};

class SyncLedgerTest : public ::testing::Test {
  protected:
    // A file of the folder, open for writing.
    platform::UniqueFd make(const std::string& name) {
        std::ofstream(dir_ / name) << name;
        auto fd = system_file_ops()->open(dir_ / name, O_WRONLY);
        EXPECT_TRUE(fd);
        return fd ? std::move(*fd) : platform::UniqueFd();
    }
    static ino_t inode(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return st.st_ino;
    }

    rurov::testing::TempDir dir_;
    SyncStandIn files_;
    SyncLedger ledger_{dir_.path()};
};

TEST_F(SyncLedgerTest, ARoundCoversWhatWasNotedBeforeItWasTaken) {
    platform::UniqueFd piece = make("0-000001.part");
    platform::UniqueFd joining = make("track0.ts.joining");
    const ino_t piece_inode = inode(piece.get());
    const ino_t joining_inode = inode(joining.get());
    make("0-000000.part");
    EXPECT_TRUE(ledger_.idle());

    ledger_.written(std::move(piece));
    ledger_.moved();
    ledger_.record({1, 100, true, 0});
    ledger_.joining_written(0);
    ledger_.record({2, 64, false, 3});
    ledger_.remove_after(dir_ / "0-000000.part");
    ledger_.remove_after(dir_ / "never-there");
    EXPECT_FALSE(ledger_.idle());
    const auto joining_fd = [&](std::size_t t) { return t == 0 ? joining.get() : -1; };
    auto round = ledger_.take(joining_fd);
    ASSERT_TRUE(round);
    EXPECT_TRUE(ledger_.idle());

    // Noted after the round was taken: the next round's.
    ledger_.record({2, 128, false, 3});

    files_.together = 3;  // both files and the folder at once
    ASSERT_TRUE((*round)->sync(files_));
    EXPECT_EQ(files_.synced(), (std::set<ino_t>{piece_inode, joining_inode}));
    EXPECT_EQ(files_.folders(), 1);
    std::vector<std::pair<std::size_t, std::uint64_t>> stored;
    ASSERT_TRUE(SyncLedger::commit(files_, **round, [&](const SyncLedger::Record& r) {
        stored.emplace_back(r.index, r.size);
    }));
    EXPECT_EQ(stored, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1, 100}, {2, 64}}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "0-000000.part"));

    // The next round holds that record alone: no file was written since, and
    // nothing was moved into the folder.
    auto next = ledger_.take(joining_fd);
    ASSERT_TRUE(next);
    ASSERT_EQ((*next)->records.size(), 1u);
    EXPECT_EQ((*next)->records[0].size, 128u);
    EXPECT_TRUE((*next)->files.empty());
    EXPECT_TRUE((*next)->folder.empty());
}

// On a slow disk each sync takes seconds: a round's syncs run at once, not
// one after another (the stand-in lets none return before all have begun).
TEST_F(SyncLedgerTest, TheSyncsOfARoundRunAtOnce) {
    for (int i = 0; i < 6; ++i)
        ledger_.written(make("piece" + std::to_string(i)));
    ledger_.moved();
    ledger_.record({0, 1, true, 0});
    auto round = ledger_.take([](std::size_t) { return -1; });
    ASSERT_TRUE(round);
    files_.together = 7;
    EXPECT_TRUE((*round)->sync(files_));
    EXPECT_EQ(files_.synced().size(), 6u);
}

TEST_F(SyncLedgerTest, AFailedSyncFailsTheRoundAndAGivenUpBeginningIsForgotten) {
    platform::UniqueFd bad = make("bad");
    files_.failing = inode(bad.get());
    ledger_.written(make("good"));
    ledger_.written(std::move(bad));
    ledger_.record({4, 10, false, 0});
    ledger_.record({4, 20, true, 0});
    ledger_.record({5, 30, false, 0});
    // Piece 4 gave up its kept beginning: its record of it goes, its done
    // one stays.
    ledger_.forget_kept(4);
    auto round = ledger_.take([](std::size_t) { return -1; });
    ASSERT_TRUE(round);
    ASSERT_EQ((*round)->records.size(), 2u);
    EXPECT_TRUE((*round)->records[0].done);
    EXPECT_EQ((*round)->records[1].index, 5u);
    files_.together = 2;
    auto synced = (*round)->sync(files_);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), std::errc::io_error);
}

}  // namespace
}  // namespace rurov::download::detail
