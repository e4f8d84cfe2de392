#include "rurov/download/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace rurov::download {
namespace {

class SystemClock final : public Clock {
  public:
    Instant now() override { return std::chrono::steady_clock::now(); }

    std::int64_t unix_millis() override {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
    }

    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
        if (stop.stop_requested())
            return false;
        if (duration <= std::chrono::nanoseconds::zero())
            return true;
        // A private mutex: nobody else notifies this variable, so only the
        // deadline or the stop request end the wait.
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // Saturated delays (nanoseconds::max) must not overflow the deadline.
        constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::min<std::chrono::nanoseconds>(duration, kLongest);
        return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace rurov::download
