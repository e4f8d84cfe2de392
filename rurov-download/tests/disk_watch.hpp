#pragma once
// The real file operations, watching what reaches the disk: which written
// bytes of each file no sync of that file has covered since, which moves no
// sync of their folder has, and the order of the moves and the folder syncs
// ("move {to}", "sync {folder}"). A sync covers what was written before it
// began. It can stand for a slow disk: while syncs are held, each waits until
// they are let go; every sync may take a set time; the start of a writeback
// can be held on the thread that starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "real_file_ops.hpp"
#include "rurov/download/runner_io.hpp"
#include "sync_gate.hpp"

namespace rurov::download::testing {

class DiskWatch final : public RealFileOps {
  public:
    // Called before every write.
    std::function<void()> on_write;
    // Called on the thread that starts a writeback, before it does; may hold
    // it there (a disk whose queue is full).
    std::function<void()> on_writeback;
    // How long every sync of a file or a folder takes (a slow disk), on top
    // of the real one.
    std::atomic<std::chrono::milliseconds> sync_time{std::chrono::milliseconds(0)};

    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        if (on_write)
            on_write();
        auto n = system_file_ops()->write_at(fd, data, offset);
        if (n)
            mark(fd, offset, *n);
        return n;
    }
    Result<std::size_t, std::error_code> copy_at(int in, std::uint64_t from, int out,
                                                 std::uint64_t offset, std::size_t max) override {
        auto n = FileOps::copy_at(in, from, out, offset, max);
        if (n)
            mark(out, offset, *n);
        return n;
    }
    Status<std::error_code> preallocate(int fd, std::uint64_t length) override {
        return system_file_ops()->preallocate(fd, length);
    }
    Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
        return noted(to, FileOps::rename_replace(from, to));
    }
    Status<std::error_code> rename_noreplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
        return noted(to, FileOps::rename_noreplace(from, to));
    }
    Status<std::error_code> sync(int fd) override {
        struct stat st {};
        ::fstat(fd, &st);
        EXPECT_FALSE(S_ISDIR(st.st_mode)) << "a folder synced as a file";
        std::size_t covered = 0;
        {
            std::lock_guard lock(mutex_);
            covered = unsynced_[st.st_ino].size();
        }
        gate_.pass();
        std::this_thread::sleep_for(sync_time.load());
        auto synced = system_file_ops()->sync(fd);
        std::lock_guard lock(mutex_);
        if (synced) {
            auto& ranges = unsynced_[st.st_ino];
            ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(covered, ranges.size())));
        }
        ++file_syncs_;
        return synced;
    }
    // A folder's entries: the moves into it before the sync are lasting.
    Status<std::error_code> sync_folder(int fd) override {
        struct stat st {};
        ::fstat(fd, &st);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a file synced as a folder";
        std::set<std::string> covered;
        {
            std::lock_guard lock(mutex_);
            covered = unsynced_moves_;
            std::error_code ec;
            events_.push_back(
                "sync " +
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
        }
        std::this_thread::sleep_for(sync_time.load());
        auto synced = system_file_ops()->sync_folder(fd);
        if (synced) {
            std::lock_guard lock(mutex_);
            for (const auto& name : covered)
                unsynced_moves_.erase(name);
        }
        return synced;
    }
    void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
        {
            std::lock_guard lock(mutex_);
            writeback_threads_.insert(std::this_thread::get_id());
            ++writebacks_;
        }
        if (on_writeback)
            on_writeback();
        system_file_ops()->start_writeback(fd, offset, length);
    }

    // Syncs of files wait from now on until let_go.
    void hold() { gate_.hold(); }
    void let_go() { gate_.let_go(); }
    // File syncs begun so far (held or not).
    int syncs_begun() { return gate_.begun(); }

    // Whether bytes [from, to) of the file at `path` are lasting, and, with
    // `moved`, its move into its folder too.
    bool lasting(const std::filesystem::path& path, std::uint64_t from, std::uint64_t to,
                 bool moved = false) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        std::lock_guard lock(mutex_);
        if (moved && unsynced_moves_.contains(path.filename().string()))
            return false;
        const auto it = unsynced_.find(st.st_ino);
        if (it == unsynced_.end())
            return true;
        for (const auto& [start, end] : it->second) {
            if (start < to && from < end)
                return false;
        }
        return true;
    }

    // Writes and copies done, file syncs returned, writebacks started.
    int writes() const { return writes_.load(); }
    std::uint64_t written() const { return written_.load(); }
    int file_syncs() const { return file_syncs_.load(); }
    int writebacks() const { return writebacks_.load(); }
    // Whether a writeback was started on thread `id`.
    bool wrote_back_on(std::thread::id id) {
        std::lock_guard lock(mutex_);
        return writeback_threads_.contains(id);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void mark(int fd, std::uint64_t offset, std::size_t n) {
        struct stat st {};
        ::fstat(fd, &st);
        std::lock_guard lock(mutex_);
        unsynced_[st.st_ino].emplace_back(offset, offset + n);
        ++writes_;
        written_ += n;
    }
    // Notes a move to `to` that succeeded.
    Status<std::error_code> noted(const std::filesystem::path& to, Status<std::error_code> moved) {
        if (moved) {
            std::lock_guard lock(mutex_);
            unsynced_moves_.insert(to.filename().string());
            events_.push_back("move " + std::filesystem::weakly_canonical(to).string());
        }
        return moved;
    }

    std::mutex mutex_;
    SyncGate gate_;
    std::atomic<int> writes_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<int> file_syncs_{0};
    std::atomic<int> writebacks_{0};
    std::set<std::thread::id> writeback_threads_;
    std::map<ino_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> unsynced_;
    std::set<std::string> unsynced_moves_;
    std::vector<std::string> events_;
};

}  // namespace rurov::download::testing
