#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace rurov::download {

// Time as the download engine sees it. Everything that measures or waits (the
// rate limiter, speed sampling, retry back-off, store retries, task times) goes
// through one Clock so that tests can drive time by hand.
//
// Implementations are safe to call from any thread.
class Clock {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // The monotonic clock.
    [[nodiscard]] virtual Instant now() = 0;

    // Wall-clock time in whole milliseconds since 1970-01-01 00:00 UTC; 0 when
    // the clock reads earlier than that.
    [[nodiscard]] virtual std::int64_t unix_millis() = 0;

    // Blocks for `duration` or until `stop` is requested, whichever comes
    // first. Returns true when the time passed, false when stopped. A
    // non-positive duration returns at once (true unless already stopped).
    virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;

    // The same wait without a way to stop it.
    void sleep_for(std::chrono::nanoseconds duration) { sleep_for(duration, std::stop_token{}); }
};

// The real clocks: std::chrono::steady_clock and system_clock. One shared
// instance for the whole process.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

}  // namespace rurov::download
