#pragma once

// One running instance per user: a lock file and a Unix socket in the user's
// runtime folder (runtime_dir()). The first start holds the lock for its
// whole life and listens on the socket; a later start finds the lock taken,
// connects, hands over its working folder and arguments, waits for the
// running instance's acknowledgement and ends. The listener accepts only
// peers of its own user id (SO_PEERCRED).
//
// Wire form of a hand-over: the working folder, then each argument, each
// followed by one NUL byte, ended by the client's shutdown of its sending
// side; the listener answers "ok\n" once it has taken the message. Each
// hand-over must arrive complete within about a second of its connection;
// hand-overs are received side by side, so a slow client holds up no other.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/platform/os_error.hpp"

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

  private:
    std::unique_ptr<Impl> impl_;
};

// This start handed over to a running instance, which acknowledged it.
struct HandedOver {};

using InstanceOutcome = std::variant<InstanceGuard, HandedOver>;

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

}  // namespace rurov::platform
