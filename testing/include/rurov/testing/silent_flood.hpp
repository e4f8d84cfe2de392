#pragma once

// A flood of idle local connections for the tests of the servers on local
// sockets, and the descriptor limit they are tried under.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "rurov/platform/unique_fd.hpp"

namespace rurov::testing {

// Sets the soft descriptor limit of this process for one test.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

// A child process that opens `count` connections that never send a byte and
// holds them until it is told to go. Raw system calls only after the fork.
class SilentFlood {
  public:
    SilentFlood(const std::filesystem::path& socket, int count) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        int report[2];
        int hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
            int made = 0;
            for (int k = 0; k < count; ++k) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd >= 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
                    ++made;
            }
            [[maybe_unused]] auto w = ::write(report[1], &made, sizeof made);
            char c = 0;
            [[maybe_unused]] auto r = ::read(hold[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_.reset(report[0]);
        hold_.reset(hold[1]);
    }
    ~SilentFlood() { end(); }
    // How many connections the child made; none when it could not say.
    std::optional<int> made() {
        int n = 0;
        if (::read(report_.get(), &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            return std::nullopt;
        return n;
    }
    void end() {
        hold_.reset();
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    platform::UniqueFd report_;
    platform::UniqueFd hold_;
};

}  // namespace rurov::testing
