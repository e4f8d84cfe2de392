#pragma once

// The bridge's push channel: a broadcast of message bodies with 16 slots that
// the progress pump sends on and every connection receives from. A receiver
// that falls more than 16 behind loses the oldest values and is told so once
// (Lagged). A receiver made waitable has a descriptor that is readable
// whenever it has something to receive (a value, a lag notice, or the end of
// the channel), so a connection can wait for its socket and its pushes in one
// poll.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "rurov/base/broadcast.hpp"
#include "rurov/base/result.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/message.hpp"

namespace rurov::bridge {

inline constexpr std::size_t kPushSlots = 16;

using PushReceived = sync::Received<protocol::Body>;

namespace detail {
struct PushWakeups {
    std::mutex mutex;
    std::vector<std::weak_ptr<platform::EventFd>> receivers;
    void signal_all();
    void add(const std::shared_ptr<platform::EventFd>& e);
};
struct PushCore;
}  // namespace detail

class PushReceiver {
  public:
    // The next value, Lagged, Closed, or Empty when nothing is waiting.
    [[nodiscard]] PushReceived try_recv();
    // Gives the receiver its wake-up descriptor (see fd). Values sent since
    // the subscription are held from the start; the descriptor is made only
    // here, so a receiver costs no descriptor until its owner needs one.
    [[nodiscard]] Result<void, platform::OsError> make_waitable();
    // Readable while try_recv would give something other than Empty; -1
    // before make_waitable succeeded.
    [[nodiscard]] int fd() const { return wakeup_ ? wakeup_->fd() : -1; }

  private:
    friend class PushSender;
    PushReceiver(sync::BroadcastReceiver<protocol::Body> rx,
                 std::shared_ptr<detail::PushWakeups> wakeups)
        : rx_(std::move(rx)), wakeups_(std::move(wakeups)) {}

    sync::BroadcastReceiver<protocol::Body> rx_;
    std::shared_ptr<detail::PushWakeups> wakeups_;
    std::shared_ptr<platform::EventFd> wakeup_;
};

// Copies share one channel end; the channel closes when the last copy goes.
class PushSender {
  public:
    explicit PushSender(std::size_t capacity = kPushSlots);

    // Delivers to every current receiver; returns how many there were.
    std::size_t send(protocol::Body body) const;
    // A receiver of everything sent from now on (no descriptor yet).
    [[nodiscard]] PushReceiver subscribe() const;
    // How many receivers there are now.
    [[nodiscard]] std::size_t receiver_count() const;

  private:
    std::shared_ptr<detail::PushCore> core_;
};

}  // namespace rurov::bridge
