#include "rurov/platform/unique_fd.hpp"

#include <unistd.h>

namespace rurov::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // On Linux the descriptor is released even when close reports EINTR, so
        // it is never retried.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace rurov::platform
