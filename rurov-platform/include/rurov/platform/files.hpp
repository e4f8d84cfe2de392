#pragma once

// Whole-buffer writes, files replaced in one step, bounded reads and the
// metadata questions asked of a path. Every function may be called from any
// thread; none keeps state between calls.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// The write(2) that `write_all` calls; a test passes one that misbehaves.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of `data` to the blocking descriptor `fd`, repeating
// interrupted and partial writes. A write that takes nothing ends with EIO
// instead of being repeated for ever.
[[nodiscard]] Status<OsError> write_all(int fd, std::string_view data, WriteCall call = ::write);

// A new file of its own, open for writing, with a name no other file had.
struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};

// Creates "<folder>/<prefix>XXXXXX" exclusively, close-on-exec, with exactly
// `mode` (the umask does not apply). The caller removes it when done.
[[nodiscard]] Result<TempFile, OsError> create_temp_file(const std::filesystem::path& folder,
                                                         std::string_view prefix, mode_t mode);

// Replaces `path` with `bytes` in one step: a temporary file beside it with
// exactly `mode`, written whole and flushed to disk, then renamed over it.
// On failure the old file stays as it was and no temporary file is left.
[[nodiscard]] Status<OsError> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode);

// Flushes the data of the open file `fd` to the disk, with what a reader
// needs to find it (its size): fdatasync, repeated when interrupted.
[[nodiscard]] Status<OsError> sync_data(int fd);

// Flushes the entries of the open folder `fd` (what was made, renamed or
// removed in it) to the disk: fsync, repeated when interrupted. A file
// system that cannot sync a folder (EINVAL, ENOTSUP, EBADF) counts as done.
[[nodiscard]] Status<OsError> sync_folder(int fd);

// Opens the folder `path` ("" is the current folder) and syncs its entries
// as above.
[[nodiscard]] Status<OsError> sync_folder(const std::filesystem::path& path);

// Why a bounded read gave nothing.
struct ReadFileError {
    enum class Kind { os, not_regular, too_large };
    Kind kind = Kind::os;
    OsError os;  // for Kind::os

    bool operator==(const ReadFileError&) const = default;
};

// The whole of the regular file at `path` when it holds at most `max_bytes`.
// A device, pipe or folder is not_regular (never read, so it cannot feed the
// reader for ever); a file longer than the bound, or one that grows past it
// while read, is too_large.
[[nodiscard]] Result<std::string, ReadFileError> read_file_bounded(
    const std::filesystem::path& path, std::size_t max_bytes);

// What a path names, following symbolic links; missing also when it cannot
// be asked (no permission, a dangling link).
enum class PathKind { missing, folder, regular, other };
[[nodiscard]] PathKind path_kind(const std::filesystem::path& path);

[[nodiscard]] inline bool exists(const std::filesystem::path& path) {
    return path_kind(path) != PathKind::missing;
}
[[nodiscard]] inline bool is_folder(const std::filesystem::path& path) {
    return path_kind(path) == PathKind::folder;
}
[[nodiscard]] inline bool is_regular_file(const std::filesystem::path& path) {
    return path_kind(path) == PathKind::regular;
}
// Something other than a folder stands at `path` (a file, device, socket...).
[[nodiscard]] inline bool is_non_folder(const std::filesystem::path& path) {
    const PathKind kind = path_kind(path);
    return kind != PathKind::missing && kind != PathKind::folder;
}

// The size in bytes of what `path` names (following links); none when it
// cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// Whether anything, even a dangling symbolic link, has the name `path`. A
// query that fails for any other reason than absence also answers false.
[[nodiscard]] bool name_taken(const std::filesystem::path& path);

}  // namespace rurov::platform
