#pragma once

// Where the desktop program's bridge listens: a Unix stream socket named
// "rurov-bridge-<user>" in the user's runtime folder. Both programs form the
// name with these functions, so the host finds the desktop's socket.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::protocol {

inline constexpr std::string_view kSocketPrefix = "rurov-bridge-";

// "rurov-bridge-" followed by the user name with every character that is not
// an ASCII letter or digit replaced by one "_". An absent name, or one that is
// not valid UTF-8, becomes "user"; an empty name gives the bare prefix.
[[nodiscard]] std::string socket_name(std::optional<std::string_view> user);

// socket_name of $USER, in platform::runtime_folder().
[[nodiscard]] Result<std::filesystem::path, platform::OsError> bridge_socket_path();

// socket_name of $USER in each of platform::runtime_folder_candidates(): where
// a desktop program started in another environment may listen.
[[nodiscard]] std::vector<std::filesystem::path> bridge_socket_candidates();

}  // namespace rurov::protocol
