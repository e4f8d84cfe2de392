/*
 * Takes exclusive flock locks on files or folders, either waiting or giving up at once. A FileLock
 * is made only after the lock is held, and a lock held elsewhere is a normal empty answer, not an
 * error.
 */
#include "rurov/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace rurov::platform {

// Returns false only with LockWait::no, when another holder has the lock; a wait interrupted by a
// signal starts again.
Result<bool, OsError> lock_exclusive(int fd, LockWait wait) {
    const int operation = LOCK_EX | (wait == LockWait::no ? LOCK_NB : 0);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && wait == LockWait::no)
            return false;
        return fail(last_os_error());
    }
    return true;
}

Result<std::optional<FileLock>, OsError> FileLock::take(UniqueFd fd, LockWait wait) {
    auto taken = lock_exclusive(fd.get(), wait);
    if (!taken)
        return fail(taken.error());
    if (!*taken)
        return std::optional<FileLock>{};
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<std::optional<FileLock>, OsError> FileLock::take_folder(const std::filesystem::path& folder,
                                                               LockWait wait) {
    // The folder itself is locked, so no lock file is needed; flock is content with a read-only
    // descriptor.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail(last_os_error());
    return take(std::move(fd), wait);
}

}  // namespace rurov::platform
