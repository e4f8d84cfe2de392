#include "rurov/bridge/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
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
        if (open_.load() >= kMaxConnections)
            continue;
        if (!options_.peer_allowed(client.get()))
            continue;  // closed before any byte
        if (!make_room_for_unproven())
            continue;
        hand_over(std::move(client));
    }
}

// One connection in the server's counts: counted as unproven and open while
// it lives, unproven no more once it has proved itself, failed its
// handshake or was closed to make room.
class Admission {
  public:
    Admission(std::atomic<std::size_t>& unproven, std::atomic<std::size_t>& open, int fd)
        : unproven_(unproven), open_(open), fd_(fd), since_(std::chrono::steady_clock::now()) {
        ++unproven_;
        ++open_;
    }
    ~Admission() {
        settle(State::ended);
        --open_;
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    [[nodiscard]] std::chrono::steady_clock::time_point since() const { return since_; }
    [[nodiscard]] bool unproven() {
        std::lock_guard lock(mutex_);
        return state_ == State::unproven;
    }
    // The handshake succeeded.
    void prove() { settle(State::proven); }
    // The handshake failed: called before the session closes its socket, so
    // that `cut` never reaches a descriptor number used again.
    void end() { settle(State::ended); }
    // Closes the connection for a newcomer, unless it has settled meanwhile.
    // Its session sees the end of the stream and ends.
    bool cut() {
        std::lock_guard lock(mutex_);
        if (state_ != State::unproven)
            return false;
        ::shutdown(fd_, SHUT_RDWR);
        state_ = State::cut;
        --unproven_;
        return true;
    }

  private:
    enum class State { unproven, proven, ended, cut };
    void settle(State to) {
        std::lock_guard lock(mutex_);
        if (state_ != State::unproven)
            return;
        state_ = to;
        --unproven_;
    }

    std::atomic<std::size_t>& unproven_;
    std::atomic<std::size_t>& open_;
    const int fd_;
    const std::chrono::steady_clock::time_point since_;
    std::mutex mutex_;
    State state_ = State::unproven;
};

bool BridgeServer::make_room_for_unproven() {
    std::erase_if(unproven_list_, [](const std::weak_ptr<Admission>& w) {
        auto a = w.lock();
        return !a || !a->unproven();
    });
    if (unproven_.load() < kMaxUnproven)
        return true;
    // The list is in the order of arrival: the first one still waiting is
    // the oldest. A real host answers within milliseconds, so one past its
    // grace is silent or far too slow, and a newcomer is worth more.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = unproven_list_.begin(); it != unproven_list_.end(); ++it) {
        if (unproven_.load() < kMaxUnproven)
            return true;  // one has settled meanwhile
        auto a = it->lock();
        if (!a)
            continue;
        if (now - a->since() < options_.unproven_grace)
            return false;
        if (a->cut()) {
            unproven_list_.erase(it);
            return true;
        }
    }
    return unproven_.load() < kMaxUnproven;
}

void BridgeServer::hand_over(platform::UniqueFd client) noexcept {
    try {
        auto counted = std::make_shared<Admission>(unproven_, open_, client.get());
        unproven_list_.push_back(counted);
        // Subscribed at the hand-over: pushes from now on, none from before.
        PushReceiver push = config_.push.subscribe();
        SessionOptions session{
            options_.auth_timeout, options_.frame_timeout,          stop_fd_.fd(),
            stop_.get_token(),     [counted] { counted->prove(); }, [counted] { counted->end(); }};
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
