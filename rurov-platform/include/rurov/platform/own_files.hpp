#pragma once

// The one rule for the files the program makes for itself (pieces, joined
// tracks, lists and outputs of its tools): each is a plain file with one
// name, held by its descriptor from when it is made to when it is moved
// out, and a name is trusted only while it still names the file held.
// A process of the same user may plant a link, a second name, a pipe or
// another file at any of those names; these questions tell such a name
// from the program's own file. Every function may be called from any
// thread and keeps no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// What the open descriptor `fd` holds, as the rule sees it.
enum class FileStanding {
    own,         // a plain file with exactly one name
    not_plain,   // a folder, pipe, device or socket
    more_names,  // a plain file with a second name (a hard link) or none left
};

// The standing of `fd`; an OsError where fstat fails.
[[nodiscard]] Result<FileStanding, OsError> standing_of(int fd);

// Whether `fd` holds a plain file with exactly one name. False too where it
// cannot be asked.
[[nodiscard]] bool is_own_file(int fd);

// Succeeds where `fd` holds a plain file with exactly one name; else the
// refusal an open of it as the program's own gives: ENXIO for anything but
// a plain file, EMLINK for a second name (or none), or fstat's failure.
[[nodiscard]] Status<OsError> check_own_file(int fd);

// The size of the plain file `fd` holds, asked of the descriptor, never of
// a name; none where `fd` is not a plain file or cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> held_size(int fd);

// Whether `name` in the folder open at `folder_fd` (AT_FDCWD for a name
// relative to the current folder, or an absolute name), not followed if it
// is a link, still names the very file `fd` holds (same device and inode).
// False where either cannot be asked.
[[nodiscard]] bool still_names(int folder_fd, const std::filesystem::path& name, int fd);

// Opens `name` in the folder open at `folder_fd` (AT_FDCWD as above) with
// open(2)'s `flags` and `mode` as one of the program's own files: never
// through a link at the name (ELOOP), never waiting on a pipe (O_NONBLOCK
// is added, and O_CLOEXEC); anything but a plain file is refused with
// ENXIO, a plain file with a second name (or none) with EMLINK, and
// O_TRUNC cuts the file only once it is known to be its own.
[[nodiscard]] Result<UniqueFd, OsError> open_own_file(int folder_fd,
                                                      const std::filesystem::path& name, int flags,
                                                      mode_t mode = 0600);

// The size of what `name` in the folder open at `folder_fd` names, not
// followed if it is a link, where that is a plain file with one name; none
// for anything else, or nothing. For a listing of what a folder holds: a
// file to be read or written is opened (open_own_file) and its size asked
// of the descriptor.
[[nodiscard]] std::optional<std::uint64_t> own_size_at(int folder_fd,
                                                       const std::filesystem::path& name);

// The descriptor a path of the form "/dev/fd/N" names (no more after N);
// none for any other text.
[[nodiscard]] std::optional<int> descriptor_of(std::string_view path);

// `path` as a person knows it: a path reached through a held descriptor
// ("/dev/fd/N" or "/dev/fd/N/rest") by the name the descriptor stands for
// (/proc/self/fd), with the rest behind it; any other path, or one whose
// descriptor cannot be named, as it is.
[[nodiscard]] std::string shown_name(const std::filesystem::path& path);

}  // namespace rurov::platform
