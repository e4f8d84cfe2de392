#pragma once

// The file operations of the download runners that can fail for reasons of
// the disk (a full file system, a short write, a name that is taken), behind
// one small interface so that tests can make each of them fail.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

    // Moves `from` to `to` in one rename that never replaces an existing
    // `to`: a taken name fails with std::errc::file_exists. Never copies, so
    // a move to another file system fails.
    [[nodiscard]] virtual Status<std::error_code> rename_noreplace(
        const std::filesystem::path& from, const std::filesystem::path& to) = 0;

    // Moves `from` onto `to` in one rename, replacing a file at `to`.
    [[nodiscard]] virtual Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

    // Copies up to `max` bytes from `in`'s position (which advances) to
    // `out` at `offset`, in the kernel where it can: the count copied, 0 at
    // the end of `in`.
    [[nodiscard]] virtual Result<std::size_t, std::error_code> copy_at(int in, int out,
                                                                       std::uint64_t offset,
                                                                       std::size_t max);

    // Flushes the file's data to the disk.
    [[nodiscard]] virtual Status<std::error_code> sync(int fd);

    // Starts writing `length` bytes of the file from `offset` to the disk
    // without waiting for them, so that a later sync has less to wait for.
    // Only a hint: a failure shows in that sync.
    virtual void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

    // Opens `path` with `flags` and O_CLOEXEC and O_NOFOLLOW added: a
    // symbolic link in the file's place fails with ELOOP and is never
    // written through.
    [[nodiscard]] virtual Result<platform::UniqueFd, std::error_code> open(
        const std::filesystem::path& path, int flags, mode_t mode = 0600);

    // Deletes the file `path` (a symbolic link itself, never what it names).
    [[nodiscard]] virtual Status<std::error_code> remove(const std::filesystem::path& path);

    // The bytes that this process may still write on the file system that
    // holds the open file `fd` (what is free to users other than root).
    [[nodiscard]] virtual Result<std::uint64_t, std::error_code> free_space(int fd);
};

// The real operations (pwrite, ftruncate, fallocate, renameat2 with RENAME_NOREPLACE,
// or link and unlink where the file system lacks that flag, rename, fsync). One shared
// instance for the process.
[[nodiscard]] std::shared_ptr<FileOps> system_file_ops();

// Refuses, before a download of `needed` bytes starts writing into the open
// file `fd`, a file system that has less room than that: a Message that
// gives both sizes, instead of a transfer that stalls once the disk is full.
// When the room cannot be learnt the download goes ahead.
[[nodiscard]] Status<DownloadError> ensure_room(FileOps& files, int fd, std::uint64_t needed);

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
