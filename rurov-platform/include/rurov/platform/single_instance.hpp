#pragma once

// One running instance per data folder, and per runtime folder: a lock file
// in the program's data folder, and a lock file and a Unix socket in the
// user's runtime folder (runtime_dir()). The first start holds both locks
// for its whole life and listens on the socket; a later start finds a lock
// taken, connects, hands over its working folder and arguments, waits for
// the running instance's acknowledgement and ends. Both ends accept only
// peers of their own user id (SO_PEERCRED).
//
// The data folder's lock is what keeps two programs off one database: the
// runtime folder is chosen afresh at each start and may differ between two
// starts (another environment, a folder planted by somebody else and since
// removed). The holder writes the path of its hand-over socket into the lock
// file, so a later start reaches it wherever it listens.
//
// Wire form of a hand-over: the working folder, then each argument, each
// followed by one NUL byte, ended by the client's shutdown of its sending
// side; the listener answers "ok\n" once it has taken the message. Each
// hand-over must arrive complete within about a second of its connection;
// hand-overs are received side by side, so a slow client holds up no other.
// The holder's record in the data folder's lock file is the socket's
// absolute path, an empty line when it takes no hand-overs, or "ending"
// once it has stopped taking them; each followed by a line feed.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

// What a second start handed over.
struct InstanceMessage {
    std::string working_dir;
    std::vector<std::string> args;
    bool operator==(const InstanceMessage&) const = default;
};

// Called on the listener's own thread, once per accepted hand-over.
using InstanceCallback = std::function<void(InstanceMessage)>;

// Held by the running instance: releases the lock and stops the listener
// (promptly, joining its thread) when destroyed.
class InstanceGuard {
  public:
    struct Impl;
    explicit InstanceGuard(std::unique_ptr<Impl> impl);
    InstanceGuard(InstanceGuard&&) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) noexcept;
    ~InstanceGuard();

    [[nodiscard]] const std::filesystem::path& socket_path() const;

    // The program is ending: no more hand-overs are taken (the socket goes),
    // but the locks are kept until destroyed. A start meanwhile waits for
    // them, up to about fifteen seconds, and then runs as the instance,
    // instead of handing over to a program that will not act on it.
    void stop_answering();

  private:
    std::unique_ptr<Impl> impl_;
};

// This start handed over to a running instance, which acknowledged it.
struct HandedOver {};

// Another program holds the data folder and no hand-over reached it (it takes
// none, or it did not answer in time). This start must not run.
struct AlreadyRunning {};

// Something that is no regular file stands at the name of the data folder's
// lock file and could not be replaced by one (a folder with files in it, a
// name this user may not remove). Without the lock two programs could open
// the folder's database: this start must not run.
struct DataLockUnusable {
    std::filesystem::path path;
    OsError error;
};

using InstanceOutcome = std::variant<InstanceGuard, HandedOver, AlreadyRunning, DataLockUnusable>;

// The lock file in the data folder: "rurov.lock". Every program that opens
// the folder's database for its own work holds it.
inline constexpr std::string_view kDataLockFile = "rurov.lock";

// The data folder's lock held by a program that takes no hand-overs (a
// developer tool working on the folder). Released when destroyed.
class DataFolderLock {
  public:
    explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    UniqueFd fd_;
};

// Takes the lock of `data_dir` (created, mode 0700, when missing) without
// waiting. nullopt when another program holds it. A lock file that is no
// regular file (a link, an empty folder) is replaced by one first; when it
// cannot be, the error says why.
[[nodiscard]] Result<std::optional<DataFolderLock>, OsError> lock_data_folder(
    const std::filesystem::path& data_dir);

// Where a start looks for its locks and for the running instance.
struct InstancePlaces {
    // The program's data folder; created (mode 0700) when missing.
    std::filesystem::path data_dir;
    // This start's runtime folder: its own lock and socket go there.
    std::filesystem::path runtime_dir;
    // Folders where the holder of the data folder may listen, tried while its
    // lock file names no socket yet (runtime_folder_candidates()).
    std::vector<std::filesystem::path> other_runtime_dirs;
};

// The runtime folder for the lock and the socket: runtime_folder()
// (local_socket.hpp), the same folder as the browser bridge's.
[[nodiscard]] Result<std::filesystem::path, RuntimeFolderError> runtime_dir();

// Becomes the running instance named `name` in `dir` (files "<name>.lock" and
// "<name>.sock"), or hands `message` over to the one that runs. A running
// instance that is still starting (lock held, socket not yet there) is waited
// for up to about five seconds.
[[nodiscard]] Result<InstanceOutcome, OsError> acquire_instance(const std::filesystem::path& dir,
                                                                const std::string& name,
                                                                const InstanceMessage& message,
                                                                InstanceCallback on_message);

// Becomes the running instance of `places.data_dir`: takes the data folder's
// lock, then becomes the instance `name` of `places.runtime_dir` as above
// (which may still hand over, to a program on another data folder that
// listens in the same runtime folder). When another program holds the data
// folder, `message` is handed over to the socket that its lock file names,
// or, while it names none, to "<name>.sock" in each of `other_runtime_dirs`;
// a holder that is still starting is waited for up to about five seconds,
// and each hand-over's exchange, connection included, has a deadline of its
// own, so a holder that is frozen costs about six seconds in all.
// AlreadyRunning when no hand-over was acknowledged by then, or at once when
// the holder takes no hand-overs; a holder that is ending is waited for
// (InstanceGuard::stop_answering). When no lock file can be made in the data
// folder (not writable, not a folder), the runtime folder's lock alone
// decides: such a folder cannot take a database either. A lock file that is
// no regular file is replaced as lock_data_folder does; DataLockUnusable
// when it cannot be.
[[nodiscard]] Result<InstanceOutcome, OsError> acquire_instance(const InstancePlaces& places,
                                                                const std::string& name,
                                                                const InstanceMessage& message,
                                                                InstanceCallback on_message);

}  // namespace rurov::platform
