#pragma once

// Process resource limits.

#include <cstdint>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::platform {

// Raises this process's soft limit on open descriptors (RLIMIT_NOFILE) to its
// hard limit and returns the soft limit in force afterwards. Downloads,
// SQLite, WebKit and the bridge's clients all draw on the one limit, and the
// usual soft value of 1,024 is far below what the system allows. A soft limit
// already at the hard limit is left as it is. Call it once at start-up,
// before threads open descriptors.
[[nodiscard]] Result<std::uint64_t, OsError> raise_open_file_limit();

}  // namespace rurov::platform
