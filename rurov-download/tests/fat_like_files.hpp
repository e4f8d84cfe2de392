#pragma once
// The real file operations with the refusals of FAT through FUSE (fusefat)
// and of similar file systems, each behind a flag of its own, for tests
// that run on the test's own disk; and hooks at the steps of a move out of
// a work folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "real_file_ops.hpp"

namespace rurov::download::testing {

class FatLikeFiles : public RealFileOps {
  public:
    // A length that grows a file is refused with this error (none: granted).
    std::optional<int> length_refusal;
    // A write or copy that starts past a file's end is refused (EPERM).
    bool refuses_writes_past_end = false;
    // A file with bytes opened with O_TRUNC takes no write any more (EPERM).
    bool refuses_writes_after_cut = false;
    // The one-call no-replace rename is missing (EINVAL).
    bool no_exclusive_rename = false;
    // Hard links are missing (EPERM).
    bool no_hard_links = false;
    // A handle opened for reading reads the file as it was when the handle
    // was opened: short past that length, and EPERM where it was empty (as
    // fusefat serves a handle a stale chain of clusters).
    bool stale_readers = false;
    // Puts the bytes written into each file's 4 KiB block 2 in its block 3
    // and those of block 3 in block 2, as a disk that misplaces writes.
    bool swaps_a_block = false;
    // The process is gone: no file is removed any more.
    bool removes_nothing = false;
    // Fails the sync of the reservation note with this error.
    std::optional<int> note_sync_error;

    // Called with each step of a move out of a work folder before it is
    // taken: "reserve" (the exclusive create of the name), "rename" (the
    // move onto it), "identify" and "forget" (the note's two removals). A
    // test may end the process there.
    std::function<void(std::string_view step, const std::filesystem::path&)> on_step;
    // Replaces the move onto a reserved name, when it gives an error.
    std::function<std::optional<std::error_code>()> on_replace;

    std::atomic<int> sized{0};          // lengths asked for
    std::atomic<int> refused{0};        // lengths and writes refused for growing a file
    std::atomic<int> refused_flags{0};  // no-replace renames refused
    std::atomic<int> refused_links{0};  // hard links refused
    std::atomic<int> stale_reads{0};    // reads refused to a reader opened on an empty file
    int notes_removed = 0;

    Result<platform::UniqueFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                     mode_t mode) override {
        if ((flags & O_EXCL) != 0)
            step("reserve", path);
        struct stat before {};
        const bool cut = refuses_writes_after_cut && (flags & O_TRUNC) != 0 &&
                         ::stat(path.c_str(), &before) == 0 && before.st_size > 0;
        const bool note = path.filename() == ".reserved-name" && (flags & O_WRONLY) != 0;
        auto opened = FileOps::open(path, flags, mode);
        if (opened && (cut || note)) {
            std::lock_guard lock(mutex_);
            if (cut)
                cut_.insert({before.st_dev, before.st_ino});
            if (note)
                note_fd_ = opened->get();
        }
        struct stat now {};
        if (opened && stale_readers && (flags & O_ACCMODE) == O_RDONLY &&
            ::fstat(opened->get(), &now) == 0) {
            std::lock_guard lock(mutex_);
            readers_[opened->get()] = {now.st_dev, now.st_ino,
                                       static_cast<std::uint64_t>(now.st_size)};
        }
        return opened;
    }
    Result<std::size_t, std::error_code> read_at(int fd, std::span<char> data,
                                                 std::uint64_t offset) override {
        if (const auto seen = seen_at_open(fd)) {
            if (*seen == 0) {
                ++stale_reads;
                return fail(std::error_code(EPERM, std::system_category()));
            }
            if (offset >= *seen)
                return 0;
            data = data.first(
                static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *seen - offset)));
        }
        return RealFileOps::read_at(fd, data, offset);
    }
    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        if ((refuses_writes_past_end && past_end(fd, offset)) || was_cut(fd))
            return fail(refuse());
        if (swaps_a_block)
            return swapped_write(fd, data, offset);
        return RealFileOps::write_at(fd, data, offset);
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        ++sized;
        if (length_refusal && past_end(fd, length)) {
            ++refused;
            return fail(std::error_code(*length_refusal, std::system_category()));
        }
        return RealFileOps::set_length(fd, length);
    }
    Status<std::error_code> preallocate(int fd, std::uint64_t length) override {
        return set_length(fd, length);
    }
    Result<std::size_t, std::error_code> copy_at(int in, std::uint64_t from, int out,
                                                 std::uint64_t offset, std::size_t max) override {
        if ((refuses_writes_past_end && past_end(out, offset)) || was_cut(out))
            return fail(refuse());
        if (!swaps_a_block && !seen_at_open(in))
            return FileOps::copy_at(in, from, out, offset, max);
        std::vector<char> bytes(std::min<std::size_t>(max, 1 << 20));
        auto read = read_at(in, bytes, from);
        if (!read || *read == 0)
            return read;
        const std::span<const char> got(bytes.data(), *read);
        return swaps_a_block ? swapped_write(out, got, offset) : write_at(out, got, offset);
    }
    Status<std::error_code> rename_exclusive(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
        if (!no_exclusive_rename)
            return FileOps::rename_exclusive(from, to);
        ++refused_flags;
        return fail(std::error_code(EINVAL, std::system_category()));
    }
    Status<std::error_code> hard_link(const std::filesystem::path& from,
                                      const std::filesystem::path& to) override {
        if (!no_hard_links)
            return FileOps::hard_link(from, to);
        ++refused_links;
        return fail(std::error_code(EPERM, std::system_category()));
    }
    Status<std::error_code> sync(int fd) override {
        if (note_sync_error) {
            std::lock_guard lock(mutex_);
            if (fd == note_fd_)
                return fail(std::error_code(*note_sync_error, std::system_category()));
        }
        return FileOps::sync(fd);
    }
    Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
        // The move out of the work folder, not one of the folder's own.
        if (from.parent_path() != to.parent_path()) {
            step("rename", to);
            if (on_replace) {
                if (auto e = on_replace())
                    return fail(*e);
            }
        }
        return FileOps::rename_replace(from, to);
    }
    Status<std::error_code> remove(const std::filesystem::path& path) override {
        if (removes_nothing)
            return {};
        // The first note goes before the one with the reserved file's
        // identity is written; that one goes once the move is made.
        if (path.filename() == ".reserved-name" && std::filesystem::exists(path))
            step(++notes_removed == 1 ? "identify" : "forget", path);
        return FileOps::remove(path);
    }

  private:
    static constexpr std::uint64_t kBlock = 4096;

    void step(std::string_view name, const std::filesystem::path& path) {
        if (on_step)
            on_step(name, path);
    }
    // The length the file had when the reader `fd` was opened, when it is
    // one (and still open on that file).
    std::optional<std::uint64_t> seen_at_open(int fd) {
        if (!stale_readers)
            return std::nullopt;
        struct stat st {};
        std::lock_guard lock(mutex_);
        const auto it = readers_.find(fd);
        if (it == readers_.end() || ::fstat(fd, &st) != 0 || st.st_dev != it->second.dev ||
            st.st_ino != it->second.ino) {
            return std::nullopt;
        }
        return it->second.size;
    }
    bool was_cut(int fd) {
        if (!refuses_writes_after_cut)
            return false;
        struct stat st {};
        std::lock_guard lock(mutex_);
        return ::fstat(fd, &st) == 0 && cut_.contains({st.st_dev, st.st_ino});
    }
    static bool past_end(int fd, std::uint64_t offset) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && offset > static_cast<std::uint64_t>(st.st_size);
    }
    std::error_code refuse() {
        ++refused;
        return {EPERM, std::system_category()};
    }
    // Writes `data` byte run by byte run, each run of block 2 or 3 at the
    // other block's place; all of it, as one write would.
    Result<std::size_t, std::error_code> swapped_write(int fd, std::span<const char> data,
                                                       std::uint64_t offset) {
        std::size_t done = 0;
        while (done < data.size()) {
            const std::uint64_t at = offset + done;
            const std::uint64_t block = at / kBlock;
            const std::size_t run = static_cast<std::size_t>(
                std::min<std::uint64_t>(data.size() - done, (block + 1) * kBlock - at));
            std::uint64_t to = at;
            if (block == 2)
                to += kBlock;
            else if (block == 3)
                to -= kBlock;
            auto written = write_all_at(*system_file_ops(), fd, data.subspan(done, run), to);
            if (!written)
                return fail(written.error());
            done += run;
        }
        return done;
    }

    struct Reader {
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t size = 0;
    };

    std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> cut_;
    std::map<int, Reader> readers_;
    int note_fd_ = -1;
};

// fusefat at its most: a growing length, a write or copy that starts past
// the end, writes into a file cut back, the no-replace rename and hard
// links are all refused, and a reader sees the file as it was opened.
inline void refuse_as_fusefat(FatLikeFiles& files) {
    files.length_refusal = EPERM;
    files.refuses_writes_past_end = true;
    files.refuses_writes_after_cut = true;
    files.no_exclusive_rename = true;
    files.no_hard_links = true;
    files.stale_readers = true;
}

}  // namespace rurov::download::testing
