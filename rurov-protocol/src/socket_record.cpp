/*
 * Records which socket file is meant, by absolute path and inode, so that a later reader can tell
 * whether the path still leads to it. Writing needs the socket to exist already, because its inode
 * is taken at that moment. Reading parses the record, and is_recorded_socket then looks at the
 * path again and compares inodes.
 */
#include "rurov/protocol/socket_record.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "rurov/base/text.hpp"
#include "rurov/platform/files.hpp"

namespace rurov::protocol {

namespace {

// The record names one path, and a path is at most PATH_MAX bytes.
constexpr std::size_t kMaxRecordBytes = 8 * 1024;

// The inode of the socket file at `path`; none when there is no socket file.
std::optional<std::uint64_t> socket_inode(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink to a socket counts as no socket.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

std::string encode_socket_record(const SocketRecord& record) {
    return std::to_string(record.inode) + "\n" + record.path.native();
}

std::optional<SocketRecord> parse_socket_record(std::string_view text) {
    // Only the first newline separates: "42\n/run/a" is inode 42 and path /run/a, and later
    // newlines belong to the path.
    const auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    const auto inode = text::parse_decimal<std::uint64_t>(text.substr(0, end));
    const std::string_view path = text.substr(end + 1);
    if (!inode || path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    return SocketRecord{std::filesystem::path(path), *inode};
}

Status<platform::OsError> write_socket_record(const std::filesystem::path& file,
                                              const std::filesystem::path& socket) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(socket, ec);
    if (ec)
        return fail(platform::OsError{ec.value()});
    const auto inode = socket_inode(absolute);
    if (!inode)
        return fail(platform::OsError{ENOTSOCK});
    return platform::write_file_atomically(file, encode_socket_record({absolute, *inode}), 0600);
}

std::optional<SocketRecord> read_socket_record(const std::filesystem::path& file) {
    auto text = platform::read_file_bounded(file, kMaxRecordBytes);
    if (!text)
        return std::nullopt;
    return parse_socket_record(*text);
}

bool is_recorded_socket(const SocketRecord& record) {
    // An empty optional never equals a number, so a vanished socket gives false.
    return socket_inode(record.path) == record.inode;
}

}  // namespace rurov::protocol
