#include "rurov/bridge/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace rurov::bridge {

namespace {

bool same_user(int fd) {
    auto uid = platform::peer_uid(fd);
    return uid && *uid == ::getuid();
}

}  // namespace

Result<std::unique_ptr<BridgeServer>, platform::OsError> BridgeServer::start(
    const std::filesystem::path& path, BridgeConfig config, ServerOptions options) {
    auto stop_fd = platform::EventFd::create();
    if (!stop_fd)
        return fail(stop_fd.error());
    auto listener = platform::listen_local(path);
    if (!listener)
        return fail(listener.error());
    if (!options.peer_allowed)
        options.peer_allowed = same_user;
    try {
        return std::unique_ptr<BridgeServer>(new BridgeServer(path, std::move(*listener),
                                                              std::move(config), std::move(options),
                                                              std::move(*stop_fd)));
    } catch (const std::system_error& e) {
        ::unlink(path.c_str());
        return fail(platform::OsError{e.code().value()});
    } catch (const std::bad_alloc&) {
        ::unlink(path.c_str());
        return fail(platform::OsError{ENOMEM});
    }
}

BridgeServer::BridgeServer(std::filesystem::path path, platform::UniqueFd listener,
                           BridgeConfig config, ServerOptions options, platform::EventFd stop_fd)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      config_(std::move(config)),
      options_(std::move(options)),
      stop_fd_(std::move(stop_fd)) {
    accept_thread_ = std::thread([this] { accept_clients(); });
}

BridgeServer::~BridgeServer() {
    stop_.request_stop();
    stop_fd_.signal();
    accept_thread_.join();
    connections_.stop_and_join();
    listener_.reset();
    ::unlink(path_.c_str());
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
        connections_.reap();
        // Over a cap the client is closed here, before it costs anything more.
        if (unproven_.load() >= kMaxUnproven || open_.load() >= kMaxConnections)
            continue;
        if (!options_.peer_allowed(client.get()))
            continue;  // closed before any byte
        hand_over(std::move(client));
    }
}

namespace {

// One connection in the server's counts: counted as unproven and open while
// it lives, unproven no more once proven.
class Counted {
  public:
    Counted(std::atomic<std::size_t>& unproven, std::atomic<std::size_t>& open)
        : unproven_(unproven), open_(open) {
        ++unproven_;
        ++open_;
    }
    ~Counted() {
        prove();
        --open_;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    void prove() {
        if (!proven_.exchange(true))
            --unproven_;
    }

  private:
    std::atomic<std::size_t>& unproven_;
    std::atomic<std::size_t>& open_;
    std::atomic<bool> proven_{false};
};

}  // namespace

void BridgeServer::hand_over(platform::UniqueFd client) noexcept {
    try {
        auto counted = std::make_shared<Counted>(unproven_, open_);
        // Subscribed at the hand-over: pushes from now on, none from before.
        PushReceiver push = config_.push.subscribe();
        SessionOptions session{options_.auth_timeout, options_.frame_timeout, stop_fd_.fd(),
                               stop_.get_token(), [counted] { counted->prove(); }};
        // A refused start drops the client (closing it) and `counted` with it.
        (void)connections_.start([client = std::move(client), token = config_.token,
                                  handler = config_.handler, push = std::move(push),
                                  allow_local = config_.allow_local, session = std::move(session),
                                  counted = std::move(counted)](std::stop_token) mutable noexcept {
            try {
                serve_connection(std::move(client), std::move(token), std::move(handler),
                                 std::move(push), allow_local, session);
            } catch (...) {
                // Out of memory inside the session: only this connection ends.
            }
        });
    } catch (...) {
        // No memory for this client: it is closed (when the failed start
        // dropped its state) and the server goes on. The counts went back
        // with `counted`.
    }
}

}  // namespace rurov::bridge
