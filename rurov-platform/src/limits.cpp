/*
 * Raises the soft limit on open descriptors to the hard limit, which needs no special rights, and
 * returns the soft limit now in force.
 */
#include "rurov/platform/limits.hpp"

#include <sys/resource.h>

namespace rurov::platform {

Result<std::uint64_t, OsError> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fail(last_os_error());
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return fail(last_os_error());
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace rurov::platform
