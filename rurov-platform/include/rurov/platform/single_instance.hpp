#pragma once

// One running instance per user: a lock file and a Unix socket in the user's
// runtime folder ($XDG_RUNTIME_DIR). The first start holds the lock for its
// whole life and listens on the socket; a later start finds the lock taken,
// connects, hands over its working folder and arguments, waits for the
// running instance's acknowledgement and ends. The listener accepts only
// peers of its own user id (SO_PEERCRED).
//
// Wire form of a hand-over: the working folder, then each argument, each
// followed by one NUL byte, ended by the client's shutdown of its sending
// side; the listener answers "ok\n" once it has taken the message.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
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

// The runtime folder for the lock and the socket: $XDG_RUNTIME_DIR when set
// and absolute, else "/tmp/rurov-<uid>" (created with mode 0700 when missing;
// refused unless it is a folder owned by this user without access for others).
[[nodiscard]] Result<std::filesystem::path, OsError> runtime_dir();

// Becomes the running instance named `name` in `dir` (files "<name>.lock" and
// "<name>.sock"), or hands `message` over to the one that runs. A running
// instance that is still starting (lock held, socket not yet there) is waited
// for up to about five seconds.
[[nodiscard]] Result<InstanceOutcome, OsError> acquire_instance(const std::filesystem::path& dir,
                                                                const std::string& name,
                                                                const InstanceMessage& message,
                                                                InstanceCallback on_message);

}  // namespace rurov::platform
