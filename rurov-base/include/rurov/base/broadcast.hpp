#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

namespace rurov::sync {

// A multi-consumer broadcast channel with a fixed capacity.
//
// Every receiver gets every value sent after it subscribed, in the order of
// sending. Sending never waits: without receivers the value is dropped; when a
// receiver has fallen `capacity` values behind, the oldest value is overwritten
// and that receiver's next receive reports how many it missed (`Lagged`), then
// continues with the oldest value still held. When every sender is gone, a
// receiver gets the values still held and then `Closed`.
//
// Senders and receivers may live on any threads; each receiver is used by one
// thread at a time.

// The receiver missed this many values.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
// Every sender is gone and nothing is left to receive.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// Nothing arrived (try_recv, or a wait that timed out or was stopped).
struct Empty {
    bool operator==(const Empty&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable_any arrived;
    std::size_t capacity;
    std::deque<T> buffer;        // values head_seq .. next_seq - 1
    std::uint64_t head_seq = 0;  // sequence number of buffer.front()
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
  public:
    // A new channel holding at most `capacity` values per receiver.
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            state_->arrived.notify_all();
    }

    // Delivers `value` to every current receiver; returns how many there were.
    std::size_t send(T value) const {
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers == 0)
                return 0;
            if (state_->buffer.size() == state_->capacity) {
                state_->buffer.pop_front();
                ++state_->head_seq;
            }
            state_->buffer.push_back(std::move(value));
            ++state_->next_seq;
        }
        state_->arrived.notify_all();
        return receivers;
    }

    // A receiver that gets every value sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value, a lag report, or Closed; Empty when nothing is waiting.
    [[nodiscard]] Received<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits until something can be received or `stop` is requested (Empty).
    [[nodiscard]] Received<T> recv(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, stop, [&] { return ready_locked(); });
        return take_locked();
    }

    // Waits at most `timeout`; Empty when nothing arrived in time.
    [[nodiscard]] Received<T> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, timeout, [&] { return ready_locked(); });
        return take_locked();
    }

  private:
    friend class BroadcastSender<T>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_seq;
    }

    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers == 0) {
            // Nobody can read what is held any more.
            state_->head_seq = state_->next_seq;
            state_->buffer.clear();
        }
    }

    bool ready_locked() const { return next_ < state_->next_seq || state_->senders == 0; }

    Received<T> take_locked() {
        if (next_ < state_->head_seq) {
            const std::uint64_t missed = state_->head_seq - next_;
            next_ = state_->head_seq;
            return Lagged{missed};
        }
        if (next_ < state_->next_seq) {
            const auto index = static_cast<std::size_t>(next_ - state_->head_seq);
            ++next_;
            return Received<T>(std::in_place_index<0>, state_->buffer[index]);
        }
        if (state_->senders == 0)
            return Closed{};
        return Empty{};
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;  // sequence number of the next value to receive
};

}  // namespace rurov::sync
