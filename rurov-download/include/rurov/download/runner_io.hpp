#pragma once

// The file operations of the download runners that can fail for reasons of
// the disk (a full file system, a short write, a name that is taken), behind
// one small interface so that tests can make each of them fail.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <sys/types.h>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {

// Safe to call from any thread; the descriptors are the caller's.
class FileOps {
  public:
    virtual ~FileOps() = default;

    // One positional write of at most `data.size()` bytes at `offset`: the
    // count written (possibly short), or the error (EINTR included).
    [[nodiscard]] virtual Result<std::size_t, std::error_code> write_at(int fd,
                                                                        std::span<const char> data,
                                                                        std::uint64_t offset) = 0;

    // One positional write of `first` followed by `second` at `offset`, as
    // write_at: the count written (possibly short), or the error. By
    // default two write_at calls; the real operations use one pwritev.
    [[nodiscard]] virtual Result<std::size_t, std::error_code> write_pair_at(
        int fd, std::span<const char> first, std::span<const char> second, std::uint64_t offset);

    // Sets the file's length; a longer length reads as zeros.
    [[nodiscard]] virtual Status<std::error_code> set_length(int fd, std::uint64_t length) = 0;

    // As set_length for a file not longer than `length`, and reserves the
    // file's blocks at once where the file system can, so that writes into
    // it later need not find room page by page. By default set_length.
    [[nodiscard]] virtual Status<std::error_code> preallocate(int fd, std::uint64_t length);

    // Moves `from` to `to` without ever replacing an existing `to`: a taken
    // name fails with std::errc::file_exists. Never copies, so a move to
    // another file system fails. By default one rename_exclusive; on a file
    // system without that flag a hard_link and the removal of `from`. On one
    // without hard links either (FAT through FUSE, many network shares) it
    // fails with std::errc::not_supported: the caller then reserves the name
    // (an exclusive create) and renames over the reservation.
    [[nodiscard]] virtual Status<std::error_code> rename_noreplace(
        const std::filesystem::path& from, const std::filesystem::path& to);

    // One rename that refuses a taken `to` (RENAME_NOREPLACE); EINVAL (or
    // ENOSYS, ENOTSUP) where the file system lacks the flag.
    [[nodiscard]] virtual Status<std::error_code> rename_exclusive(
        const std::filesystem::path& from, const std::filesystem::path& to);

    // Gives the file `from` the second name `to`, refusing a taken one; EPERM
    // (or ENOTSUP) where the file system has no hard links.
    [[nodiscard]] virtual Status<std::error_code> hard_link(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

    // Moves `from` onto `to` in one rename, replacing a file at `to`.
    [[nodiscard]] virtual Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

    // Copies up to `max` bytes of `in` from `from` on to `out` at `offset`,
    // in the kernel where it can: the count copied, 0 at the end of `in`.
    // Neither file's position is used or moved.
    [[nodiscard]] virtual Result<std::size_t, std::error_code> copy_at(int in, std::uint64_t from,
                                                                       int out,
                                                                       std::uint64_t offset,
                                                                       std::size_t max);

    // One positional read of at most `data.size()` bytes at `offset`: the
    // count read (possibly short, 0 at the end of the file), or the error
    // (EINTR included).
    [[nodiscard]] virtual Result<std::size_t, std::error_code> read_at(int fd, std::span<char> data,
                                                                       std::uint64_t offset);

    // Flushes the data of the open file `fd` (and its size) to the disk:
    // platform::sync_data.
    [[nodiscard]] virtual Status<std::error_code> sync(int fd);

    // A sync of `fd` was handed to another thread, where `sync` follows;
    // called on the handing thread before it goes on. Nothing by default: a
    // stand-in may count the sync as on its way from here.
    virtual void sync_queued(int /*fd*/) {}

    // Flushes the entries of the open folder `fd` to the disk:
    // platform::sync_folder (a file system that cannot counts as done).
    [[nodiscard]] virtual Status<std::error_code> sync_folder(int fd);

    // Starts writing `length` bytes of the file from `offset` (to its end
    // when `length` is 0) to the disk without waiting for them, so that a
    // later sync has less to wait for. Only a hint: a failure shows in that
    // sync.
    virtual void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

    // Opens `path` with `flags` and O_CLOEXEC and O_NOFOLLOW added: a
    // symbolic link in the file's place fails with ELOOP and is never
    // written through. A folder (O_DIRECTORY) aside, what opens is one of
    // the run's own files (platform::open_own_file): never waiting on a
    // pipe, a pipe or device refused with ENXIO, a second name of a file
    // with EMLINK, and O_TRUNC cutting only such a file.
    [[nodiscard]] virtual Result<platform::UniqueFd, std::error_code> open(
        const std::filesystem::path& path, int flags, mode_t mode = 0600);

    // Deletes the file `path` (a symbolic link itself, never what it names).
    [[nodiscard]] virtual Status<std::error_code> remove(const std::filesystem::path& path);

    // The size of what `path` names (following a symbolic link), or the
    // error that asking it gave: a missing name fails with ENOENT.
    [[nodiscard]] virtual Result<std::uint64_t, std::error_code> size_at(
        const std::filesystem::path& path);

    // The size of the open file `fd`, or the error that asking it gave.
    [[nodiscard]] virtual Result<std::uint64_t, std::error_code> size_of(int fd);

    // Whether files in the folder `folder` grow only as they are written
    // from their end: a growing length is refused there (FAT through FUSE).
    // fusefat also refuses many writes that start past a file's end, and
    // misplaces writes at the end of a file opened anew whose length is a
    // multiple of its cluster; so there a file is written through one
    // handle for its whole life in a run, at its end, no file an earlier
    // run wrote is written on, and what was written is read back before it
    // is said whole. By default a probe file of its own is given a length,
    // at every call (probe_grows_only_at_end, beside the work folder); a
    // probe that cannot be made answers yes, the safe answer. The work
    // folder's operations learn it once per run.
    [[nodiscard]] virtual bool grows_only_at_end(const std::filesystem::path& folder);

    // Reads back the file `path`, which no one writes any more, and
    // compares it with the bytes these operations wrote into it: false when
    // the disk holds other bytes. Only operations that keep a digest of what
    // they write (the work folder's, where files grow only at their end)
    // read anything; by default true at once.
    [[nodiscard]] virtual Result<bool, std::error_code> reads_back_as_written(
        const std::filesystem::path& path);

    // The bytes that this process may still write on the file system that
    // holds the open file or folder `fd` (what is free to users other than
    // root). ENOTSUP where the file system states no size at all.
    [[nodiscard]] virtual Result<std::uint64_t, std::error_code> free_space(int fd);
};

// Whether a finished file's data is on the disk already (its road synced
// it), so that placing it need not sync it again.
enum class AlreadySynced : bool { no, yes };

// The real operations (pwrite, ftruncate, fallocate, renameat2, link, rename,
// fsync). One shared instance for the process.
[[nodiscard]] std::shared_ptr<FileOps> system_file_ops();

// The room a file system's statvfs figures give this process: `available`
// blocks of `unit` bytes, capped at the largest count. None when the file
// system states no size (0 blocks in all, as some FUSE file systems answer):
// its free count means nothing then.
[[nodiscard]] std::optional<std::uint64_t> stated_room(std::uint64_t blocks,
                                                       std::uint64_t available, std::uint64_t unit);

// Refuses, before a download of `needed` bytes creates anything in the
// existing folder `folder`, a file system that has less room than that: a
// Message that gives both sizes, instead of a transfer that stalls once the
// disk is full. When the room cannot be learnt the download goes ahead.
[[nodiscard]] Status<DownloadError> ensure_room(FileOps& files, const std::filesystem::path& folder,
                                                std::uint64_t needed);

// Makes `path` an empty file and opens it for writing, without ever waiting.
// A file with bytes there (one an earlier attempt or a crash left) is
// removed first rather than cut back: fusefat refuses writes into a file cut
// back to nothing. So is anything else that is not a plain file of its own
// (a pipe, a file with a second name elsewhere): it is never opened for
// writing. A symbolic link in its place fails with ELOOP and stays.
[[nodiscard]] Result<platform::UniqueFd, std::error_code> make_empty_file(
    FileOps& files, const std::filesystem::path& path, mode_t mode = 0644);

// Reads back the finished file `path`, which no one writes any more, where
// `files` keep what was written into it (reads_back_as_written): Write
// (stored_with_errors) where the disk holds other bytes, the read's own
// Write (download_error_from_read) where it cannot be read.
[[nodiscard]] Status<DownloadError> check_read_back(FileOps& files,
                                                    const std::filesystem::path& path);

// Makes the entries of `folder` (a rename into it) lasting. A file system
// that cannot sync a folder (EINVAL and the like) counts as done.
[[nodiscard]] Status<std::error_code> sync_folder(FileOps& files,
                                                  const std::filesystem::path& folder);

// A size as the page writes it in the refusal above: "МБ" with one decimal
// below a gibibyte, "ГБ" with two from there on (1024-based, rounded half up).
[[nodiscard]] std::string room_size_text(std::uint64_t bytes);

// Writes all of `data` at `offset`, continuing after short writes and
// EINTR. A write that makes no progress fails with ENOSPC.
[[nodiscard]] Status<std::error_code> write_all_at(FileOps& files, int fd,
                                                   std::span<const char> data,
                                                   std::uint64_t offset);

// Writes all of `first` and then all of `second` from `offset` on, as one
// write where it can, continuing as write_all_at does.
[[nodiscard]] Status<std::error_code> write_all_at(FileOps& files, int fd,
                                                   std::span<const char> first,
                                                   std::span<const char> second,
                                                   std::uint64_t offset);

}  // namespace rurov::download
