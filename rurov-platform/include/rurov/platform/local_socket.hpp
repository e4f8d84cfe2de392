#pragma once

// Local stream sockets between programs of the same user: the folder they
// live in, listening with stale-socket recovery, connecting, the peer's user
// id, and an event descriptor to wake waits that must end promptly.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// Why no runtime folder could be had: each folder tried, in order, with
// what was wrong with it.
struct RuntimeFolderError {
    std::vector<std::pair<std::filesystem::path, OsError>> tried;

    // "no private runtime folder: <folder>: <reason>; <folder>: <reason>".
    [[nodiscard]] std::string message() const;
};

// The per-user folder for sockets and the single-instance lock: the first of
// these that is a real folder (no symbolic link), owned by this user, that
// no other user may write to:
//   1. $XDG_RUNTIME_DIR, when set to an absolute path; taken as it is;
//   2. "rurov-<uid>" in `shared_tmp`;
//   3. "rurov-run" in cache_home() (folders.hpp).
// 2 and 3 are created with mode 0700 when missing, and read and search rights
// that others have on them are removed. A folder that somebody else made, or
// that others may write to, is passed over and never changed. The programs
// that meet through this folder find the same one as long as they share the
// environment.
[[nodiscard]] Result<std::filesystem::path, RuntimeFolderError> runtime_folder(
    const std::filesystem::path& shared_tmp = "/tmp");

// Every folder where a program of this user may have put its sockets,
// whichever environment it was started in: $XDG_RUNTIME_DIR (when set to an
// absolute path), "/run/user/<uid>", "rurov-<uid>" in `shared_tmp` and
// "rurov-run" in cache_home(), in this order, without repeats. Only folders
// that exist and would pass runtime_folder()'s checks are listed; nothing is
// created or changed. A start whose environment differs from the running
// program's (no XDG_RUNTIME_DIR, a planted folder since removed) still finds
// the running program's socket in one of them.
[[nodiscard]] std::vector<std::filesystem::path> runtime_folder_candidates(
    const std::filesystem::path& shared_tmp = "/tmp");

// A listening socket at `path` with mode 0600, close-on-exec.
// A socket file already at `path` is replaced when nobody accepts on it any
// more (left by a program that crashed); when a program still listens there,
// the result is EADDRINUSE and the file is left alone. Any other kind of file
// at `path` is never removed (EEXIST).
[[nodiscard]] Result<UniqueFd, OsError> listen_local(const std::filesystem::path& path);

// A connection to the socket at `path` (blocking, close-on-exec).
// ENOENT or ECONNREFUSED mean that nobody listens there.
[[nodiscard]] Result<UniqueFd, OsError> connect_local(const std::filesystem::path& path);

// Waits for the next client on `listener`. nullopt when `stop_fd` became
// readable first (pass -1 for none).
[[nodiscard]] Result<std::optional<UniqueFd>, OsError> accept_local(int listener, int stop_fd);

// The user id of the process at the other end of a connected local socket
// (SO_PEERCRED, taken when the connection was made).
[[nodiscard]] Result<uid_t, OsError> peer_uid(int fd);

// The process id at the other end of a connected local socket: the process
// that connected, or for a client, the one that began listening
// (SO_PEERCRED).
[[nodiscard]] Result<pid_t, OsError> peer_pid(int fd);

// An eventfd: readable once signalled, until cleared. Safe to signal from any
// thread; used to stop waits (accept_local, poll loops).
class EventFd {
  public:
    // Ends the program when no descriptor is left: only for set-up that
    // cannot go on without it. Everything a peer can make happen uses create.
    EventFd();
    // An eventfd, or the system's error (EMFILE, ENFILE, ENOMEM).
    [[nodiscard]] static Result<EventFd, OsError> create();
    [[nodiscard]] int fd() const { return fd_.get(); }
    void signal() const;
    void clear() const;
    [[nodiscard]] bool signalled() const;

  private:
    explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace rurov::platform
