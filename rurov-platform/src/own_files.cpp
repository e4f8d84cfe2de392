/*
 * Makes sure that a file is a plain one with exactly one name before it is used as the program's
 * own, and turns descriptor paths such as "/dev/fd/7" into numbers or readable names. standing_in
 * holds the rule, applied to a descriptor by standing_of and to a name by own_size_at.
 * open_own_file opens first, checks the descriptor it got and only then truncates, so the file
 * that was checked is the one that is cut.
 */
#include "rurov/platform/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace rurov::platform {
namespace {

constexpr std::string_view kDescriptorPrefix = "/dev/fd/";

// The standing of the file `st` describes.
FileStanding standing_in(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return FileStanding::not_plain;
    // A second name elsewhere would carry what is written here out of the
    // program's folders; none left means the name was taken from it.
    if (st.st_nlink != 1)
        return FileStanding::more_names;
    return FileStanding::own;
}

}  // namespace

Result<FileStanding, OsError> standing_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(last_os_error());
    return standing_in(st);
}

// A descriptor that cannot be examined counts as not own.
bool is_own_file(int fd) {
    const auto standing = standing_of(fd);
    return standing && *standing == FileStanding::own;
}

// Gives each standing an error code: ENXIO for anything but a regular file, EMLINK when the number
// of names is not one, which includes none.
Status<OsError> check_own_file(int fd) {
    const auto standing = standing_of(fd);
    if (!standing)
        return fail(standing.error());
    switch (*standing) {
        case FileStanding::own:
            return {};
        case FileStanding::not_plain:
            return fail(OsError{ENXIO});
        case FileStanding::more_names:
            return fail(OsError{EMLINK});
    }
    // Reached only by a value outside the three cases.
    return fail(OsError{EINVAL});
}

// Asks only for a regular file, whatever its number of names; own_size_at is stricter.
std::optional<std::uint64_t> held_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Tells whether `name` still leads to the file open as `fd`. Device and inode together identify a
// file, and a symbolic link to it does not count. The answer holds for the moment of the call,
// since the name can be replaced right after.
bool still_names(int folder_fd, const std::filesystem::path& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A relative name is looked up in `folder_fd`, and `mode` matters only when `flags` creates the
// file. A symbolic link in the last place is refused, and the non-blocking flag keeps a pipe from
// holding up the open before its kind is checked.
Result<UniqueFd, OsError> open_own_file(int folder_fd, const std::filesystem::path& name, int flags,
                                        mode_t mode) {
    // No O_TRUNC yet: nothing is cut before the file is known to be ours.
    UniqueFd file(::openat(folder_fd, name.c_str(),
                           (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file)
        return fail(last_os_error());
    if (auto own = check_own_file(file.get()); !own)
        return fail(own.error());
    // Does the truncation held back from openat. An empty file needs none, so it is left
    // untouched.
    if ((flags & O_TRUNC) != 0 && held_size(file.get()).value_or(0) > 0 &&
        ::ftruncate(file.get(), 0) != 0)
        return fail(last_os_error());
    return file;
}

std::optional<std::uint64_t> own_size_at(int folder_fd, const std::filesystem::path& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        standing_in(st) != FileStanding::own || st.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// "/dev/fd/7" gives 7, while "/dev/fd/", "/dev/fd/-1" and "/dev/fd/7/a" give nullopt.
std::optional<int> descriptor_of(std::string_view path) {
    if (!path.starts_with(kDescriptorPrefix))
        return std::nullopt;
    const std::string_view digits = path.substr(kDescriptorPrefix.size());
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // Digits alone are not enough: a number too large for int, such as 99999999999, is reported by
    // from_chars and refused here.
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 0)
        return std::nullopt;
    return fd;
}

// Makes a descriptor path readable: if 7 is open on "/home/u/d", "/dev/fd/7/a.txt" is shown as
// "/home/u/d/a.txt". Whenever that fails, the path is returned as given.
std::string shown_name(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (!text.starts_with(kDescriptorPrefix))
        return text;
    // The search starts behind the prefix; without a further slash it gives npos, and substr then
    // takes the whole text.
    const auto slash = text.find('/', kDescriptorPrefix.size());
    const auto fd = descriptor_of(std::string_view(text).substr(0, slash));
    if (!fd)
        return text;
    std::error_code ec;
    const auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(*fd), ec);
    // Pipes and sockets have link texts like "pipe:[123]", which are no paths, so the given text
    // is kept for them.
    if (ec || !named.is_absolute())
        return text;
    return slash == std::string::npos ? named.string() : (named / text.substr(slash + 1)).string();
}

}  // namespace rurov::platform
