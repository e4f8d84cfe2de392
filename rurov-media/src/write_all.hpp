#pragma once

// The installer's whole-buffer write, with the system call it makes as a
// seam for tests, reporting failures as install errors.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/media/install.hpp"
#include "rurov/platform/files.hpp"

namespace rurov::media::detail {

using platform::WriteCall;

// Writes all of `data` to `fd`, repeating interrupted and partial writes. A
// failed write is an io error with its system text; a write that takes
// nothing ends with EIO's, instead of being repeated for ever.
[[nodiscard]] Status<InstallError> write_all(int fd, std::string_view data,
                                             WriteCall call = ::write);

}  // namespace rurov::media::detail
