#pragma once

// Whole-file advisory locks (flock(2)) between processes: one exclusive
// holder per open file or folder. The lock belongs to the open file, so it
// holds across threads of the holder and is let go when its descriptor is
// closed, also when the holder dies.

#include <filesystem>
#include <optional>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// Whether taking a lock waits for the holder to let go.
enum class LockWait { no, yes };

// Takes the exclusive lock on the open file or folder `fd`. True once it is
// held; false when another open file holds it and `wait` is LockWait::no.
// An interrupted wait is repeated.
[[nodiscard]] Result<bool, OsError> lock_exclusive(int fd, LockWait wait);

// An exclusive lock held for as long as this value lives. Move-only.
class FileLock {
  public:
    // Opens the folder `folder` and takes its lock. nullopt when another
    // holds it and `wait` is LockWait::no.
    [[nodiscard]] static Result<std::optional<FileLock>, OsError> take_folder(
        const std::filesystem::path& folder, LockWait wait);

    // Takes the lock on `fd`, which the lock then owns. nullopt (and `fd`
    // closed) when another holds it and `wait` is LockWait::no.
    [[nodiscard]] static Result<std::optional<FileLock>, OsError> take(UniqueFd fd, LockWait wait);

    // The locked file's descriptor, for reading or writing what it holds.
    [[nodiscard]] int fd() const { return fd_.get(); }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it lets go of the lock
};

}  // namespace rurov::platform
