/*
 * Sends a whole buffer over a non-blocking socket while still heeding a stop descriptor.
 * `send_all` writes until the kernel takes no more, then has `wait_socket` poll both descriptors.
 * A false result may follow a partial send, whose length is not reported.
 */
#include "rurov/platform/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace rurov::platform {

using Clock = std::chrono::steady_clock;

SocketWait wait_socket(int fd, short events, int stop_fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return SocketWait::timed_out;
        std::array<pollfd, 2> fds{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
        // One poll lasts at most 60 s, then the loop checks the deadline again: 90 s left means
        // 60, then about 30.
        const int n = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SocketWait::failed;
        }
        // Checked first, so a stop wins even when the socket is ready too.
        if (fds[1].revents != 0)
            return SocketWait::stopped;
        if (fds[0].revents != 0)
            return SocketWait::ready;
    }
}

bool send_all(int fd, std::string_view data, int stop_fd, std::chrono::milliseconds idle_limit) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Each wait gets a fresh deadline, so the limit bounds one stall, not the whole send.
            if (wait_socket(fd, POLLOUT, stop_fd, Clock::now() + idle_limit) != SocketWait::ready)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace rurov::platform
