#pragma once

// Waiting on and writing to non-blocking sockets, each wait cut short by a
// stop descriptor (an `EventFd` that becomes readable when its owner stops).

#include <chrono>
#include <string_view>

namespace rurov::platform {

enum class SocketWait { ready, stopped, timed_out, failed };

// Waits until `fd` is ready for the poll `events`, `stop_fd` becomes
// readable (Stopped wins over Ready), or `deadline` passes.
[[nodiscard]] SocketWait wait_socket(int fd, short events, int stop_fd,
                                     std::chrono::steady_clock::time_point deadline);

// Writes all of `data` to the non-blocking socket `fd` (no SIGPIPE); false
// when the peer is gone, `stop_fd` becomes readable, or the peer takes
// nothing for `idle_limit`.
[[nodiscard]] bool send_all(int fd, std::string_view data, int stop_fd,
                            std::chrono::milliseconds idle_limit);

// Puts `fd` into non-blocking mode; false when the descriptor refuses.
bool set_nonblocking(int fd);

}  // namespace rurov::platform
