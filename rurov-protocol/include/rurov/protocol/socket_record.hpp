#pragma once

// The desktop program's record of its bridge socket, in its data folder
// beside "bridge.token": the socket's path and the inode of its file. The
// runtime folder is chosen from each program's own environment, so the host
// that the browser starts may look in other folders than the program
// listens in; the record tells it where, and which socket file is the
// program's own (one that another process made in the host's folders, or
// in the recorded place since, is not).
//
// File form: the inode in decimal, a line feed, then the path (to the end of
// the file, no line feed after it). Written in one step when the bridge
// listens; it stays when the program ends (a socket left by an ended
// program is no longer the recorded one, or nobody listens on it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::protocol {

struct SocketRecord {
    std::filesystem::path path;  // absolute
    std::uint64_t inode = 0;

    bool operator==(const SocketRecord&) const = default;
};

[[nodiscard]] std::string encode_socket_record(const SocketRecord& record);

// None unless `text` is exactly the file form with an absolute path.
[[nodiscard]] std::optional<SocketRecord> parse_socket_record(std::string_view text);

// Records the socket at `socket` (which must be a socket file) in `file`,
// replacing the file in one step, mode 0600.
[[nodiscard]] Status<platform::OsError> write_socket_record(const std::filesystem::path& file,
                                                            const std::filesystem::path& socket);

// The record in `file`; none when there is none or it cannot be read.
[[nodiscard]] std::optional<SocketRecord> read_socket_record(const std::filesystem::path& file);

// Whether the socket file now at `record.path` is the recorded one.
[[nodiscard]] bool is_recorded_socket(const SocketRecord& record);

}  // namespace rurov::protocol
