#pragma once

// The installer's loop that writes a buffer whole, with the system call it
// makes as a seam for tests.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/media/install.hpp"

namespace rurov::media::detail {

// The write(2) that `write_all` calls; a test passes one that misbehaves.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of `data` to `fd`, repeating interrupted and partial writes. A
// failed write is an io error with its system text; a write that takes
// nothing ends with EIO's, instead of being repeated for ever.
[[nodiscard]] Status<InstallError> write_all(int fd, std::string_view data,
                                             WriteCall call = ::write);

}  // namespace rurov::media::detail
