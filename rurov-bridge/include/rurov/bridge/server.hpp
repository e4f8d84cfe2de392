#pragma once

// The bridge's listening socket: accepts local clients one after another and
// gives each its own connection thread (serve_connection). A client whose
// user id differs from this program's is closed before the handshake.
//
// Connections are capped: a few that have not proved themselves yet, a few
// dozen in all. When the places of the unproven are full, a newcomer takes
// the place of the oldest of them that has had its grace (about a second:
// far more than a real host needs to answer the challenge), which is closed;
// while every one of them is younger, the newcomer is closed instead, before
// it is sent anything, and may come again. So silent or slow clients can
// hold a browser's hosts off for no longer than the grace. A client beyond
// the cap in all is closed as soon as it is accepted, before a thread or a
// buffer exists for it; so are clients that arrive when no thread or memory
// can be had. None of that ends the program.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/bridge/push.hpp"
#include "rurov/bridge/session.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/thread_set.hpp"

namespace rurov::bridge {

// What the server shares with every connection.
struct BridgeConfig {
    std::shared_ptr<const std::string> token;  // the handshake key
    bool allow_local = false;                  // local links pass the checks
    std::shared_ptr<BridgeHandler> handler;
    PushSender push;  // each connection subscribes when it is handed over
};

// Connections still in the handshake at once, and connections in all.
inline constexpr std::size_t kMaxUnproven = 8;
inline constexpr std::size_t kMaxConnections = 64;

struct ServerOptions {
    // Whether the client on a newly accepted socket may be served. The
    // default compares the peer's user id (SO_PEERCRED) with this process's.
    std::function<bool(int fd)> peer_allowed;
    std::chrono::milliseconds auth_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds frame_timeout = SessionOptions{}.frame_timeout;
    // How long an unproven connection keeps its place against newcomers.
    std::chrono::milliseconds unproven_grace = std::chrono::seconds(1);
};

class Admission;

class BridgeServer {
  public:
    // Listens at `path` (see platform::listen_local: a stale socket is
    // replaced, a live one is not) and starts accepting. Fails when the
    // listening socket, its stop descriptor or its thread cannot be made.
    [[nodiscard]] static Result<std::unique_ptr<BridgeServer>, platform::OsError> start(
        const std::filesystem::path& path, BridgeConfig config, ServerOptions options = {});

    // Stops accepting, ends every connection (handlers see their stop token)
    // and waits for their threads; removes the socket file.
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    BridgeServer(std::filesystem::path path, platform::UniqueFd listener, BridgeConfig config,
                 ServerOptions options, platform::EventFd stop_fd);
    void accept_clients();
    // Whether a place for one more unproven connection is free, or was made
    // by closing the oldest one past its grace.
    bool make_room_for_unproven();
    // Starts the connection's thread; on any failure the client is closed.
    void hand_over(platform::UniqueFd client) noexcept;

    std::filesystem::path path_;
    platform::UniqueFd listener_;
    BridgeConfig config_;
    ServerOptions options_;
    platform::EventFd stop_fd_;
    std::stop_source stop_;
    // Raised by the accept thread only; lowered by the connection threads.
    std::atomic<std::size_t> unproven_{0};
    std::atomic<std::size_t> open_{0};
    // The unproven connections in the order of their arrival; the accept
    // thread's alone.
    std::vector<std::weak_ptr<Admission>> unproven_list_;
    platform::ThreadSet connections_;
    std::thread accept_thread_;
};

}  // namespace rurov::bridge
