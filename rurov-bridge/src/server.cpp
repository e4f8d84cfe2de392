#include "rurov/bridge/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace rurov::bridge {

namespace {

bool same_user(int fd) {
    auto uid = platform::peer_uid(fd);
    return uid && *uid == ::getuid();
}

}  // namespace

Result<std::unique_ptr<BridgeServer>, platform::OsError> BridgeServer::start(
    const std::filesystem::path& path, BridgeConfig config, ServerOptions options) {
    auto listener = platform::listen_local(path);
    if (!listener)
        return fail(listener.error());
    if (!options.peer_allowed)
        options.peer_allowed = same_user;
    return std::unique_ptr<BridgeServer>(
        new BridgeServer(path, std::move(*listener), std::move(config), std::move(options)));
}

BridgeServer::BridgeServer(std::filesystem::path path, platform::UniqueFd listener,
                           BridgeConfig config, ServerOptions options)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      config_(std::move(config)),
      options_(std::move(options)) {
    accept_thread_ = std::thread([this] { accept_clients(); });
}

BridgeServer::~BridgeServer() {
    stop_.request_stop();
    stop_fd_.signal();
    accept_thread_.join();
    std::list<Connection> connections;
    {
        std::lock_guard lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (auto& c : connections)
        c.thread.join();
    listener_.reset();
    ::unlink(path_.c_str());
}

void BridgeServer::reap_finished() {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void BridgeServer::accept_clients() {
    for (;;) {
        auto accepted = platform::accept_local(listener_.get(), stop_fd_.fd());
        if (!accepted) {
            // Out of descriptors or memory: wait a moment rather than spin.
            if (stop_fd_.signalled())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!*accepted)
            return;  // stopped
        platform::UniqueFd client = std::move(**accepted);
        reap_finished();
        if (!options_.peer_allowed(client.get()))
            continue;  // closed before any byte

        // Subscribed at the hand-over: pushes from now on, none from before.
        PushReceiver push = config_.push.subscribe();
        auto done = std::make_shared<std::atomic<bool>>(false);
        SessionOptions session{options_.auth_timeout, stop_fd_.fd(), stop_.get_token()};
        std::lock_guard lock(connections_mutex_);
        connections_.push_back(
            Connection{std::thread([client = std::move(client), token = config_.token,
                                    handler = config_.handler, push = std::move(push),
                                    allow_local = config_.allow_local, session, done]() mutable {
                           serve_connection(std::move(client), std::move(token), std::move(handler),
                                            std::move(push), allow_local, session);
                           done->store(true);
                       }),
                       done});
    }
}

}  // namespace rurov::bridge
