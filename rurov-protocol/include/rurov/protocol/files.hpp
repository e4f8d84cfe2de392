#pragma once

// The files in the program's data folder that the desktop program writes and
// rurov-host reads.

#include <string_view>

namespace rurov::protocol {

// The handshake key (0600).
inline constexpr std::string_view kTokenFileName = "bridge.token";
// The desktop program's own path, which the host starts when asked to.
inline constexpr std::string_view kDesktopPathFileName = "rurov-desktop.path";
// Where the running desktop program's bridge listens (socket_record.hpp).
inline constexpr std::string_view kSocketRecordFileName = "bridge.socket";

}  // namespace rurov::protocol
