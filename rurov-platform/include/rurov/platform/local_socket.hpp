#pragma once

// Local stream sockets between programs of the same user: the folder they
// live in, listening with stale-socket recovery, connecting, the peer's user
// id, and an event descriptor to wake waits that must end promptly.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// The per-user folder for sockets: $XDG_RUNTIME_DIR when it is set to an
// absolute path, else "/tmp/rurov-<uid>", created mode 0700 and accepted only
// when it is a real folder (no symbolic link) owned by this user; group and
// other rights found on it are removed.
[[nodiscard]] Result<std::filesystem::path, OsError> runtime_folder();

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
