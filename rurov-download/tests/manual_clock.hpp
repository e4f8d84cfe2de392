#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rurov/download/clock.hpp"

namespace rurov::download::testing {

// A clock that only moves when told to. In auto-advance mode a sleep moves
// the clock forward by its own length and returns at once (virtual time);
// otherwise a sleeper blocks until advance() carries the clock past its
// deadline or its stop token fires. Every requested sleep is recorded.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(bool auto_advance = false, std::int64_t unix_millis = 1'700'000'000'000)
        : auto_advance_(auto_advance), unix_millis_(unix_millis) {}

    Instant now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    std::int64_t unix_millis() override {
        std::lock_guard lock(mutex_);
        return unix_millis_ +
               std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{}).count();
    }

    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(duration);
        if (stop.stop_requested())
            return false;
        if (duration <= std::chrono::nanoseconds::zero())
            return true;
        if (auto_advance_) {
            now_ += duration;
            changed_.notify_all();
            return true;
        }
        const Instant deadline = now_ + duration;
        ++sleepers_;
        const bool passed = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        --sleepers_;
        return passed;
    }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
        changed_.notify_all();
    }

    void set_unix_millis(std::int64_t ms) {
        std::lock_guard lock(mutex_);
        unix_millis_ =
            ms - std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{}).count();
    }

    // Threads blocked in sleep_for right now.
    int sleepers() {
        std::lock_guard lock(mutex_);
        return sleepers_;
    }

    std::vector<std::chrono::nanoseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool auto_advance_;
    std::int64_t unix_millis_;
    Instant now_{};
    int sleepers_ = 0;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace rurov::download::testing
