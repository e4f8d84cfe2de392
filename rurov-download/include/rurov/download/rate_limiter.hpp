#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "rurov/core/speed_limit.hpp"
#include "rurov/download/clock.hpp"

namespace rurov::download {

// The program-wide speed limit: one token bucket over bytes, shared by every
// job and every connection, so the limit caps the sum of all downloads.
//
// The bucket holds at most one second of traffic (`rate` bytes). A caller
// takes its bytes at once and then sleeps off its share of any debt; callers
// that overlap add their debts one after another, so together they stay at
// `rate` bytes per second after the first second's burst. A debt is never
// forgiven by acquiring, only by set_limit.
//
// Thread-safe. The lock is held only for the arithmetic, never across a sleep.
class RateLimiter final : public core::SpeedLimit {
  public:
    // `limit_kbps` in KiB/s; absent or 0 means no limit.
    explicit RateLimiter(std::optional<std::uint32_t> limit_kbps,
                         std::shared_ptr<Clock> clock = system_clock());

    // Changes the limit in place; running jobs feel it at their next acquire.
    // The bucket keeps what it holds, cut to the new one-second cap; a pending
    // debt is forgiven. Without a limit every acquire returns at once.
    void set_limit(std::optional<std::uint32_t> limit_kbps);

    // Bytes per second while a limit is in force.
    [[nodiscard]] std::optional<std::uint64_t> current_limit() const override;

    // Takes `n` bytes from the bucket and returns how long the caller has to
    // wait before passing them (zero: at once). The wait is not looked at
    // again: the bytes are the caller's.
    [[nodiscard]] std::chrono::nanoseconds reserve(std::uint64_t n) override;

    // reserve(n) and sleep the wait off.
    void acquire(std::uint64_t n);

    // The same, but the sleep ends early when `stop` is requested. Returns
    // false when stopped first; the bytes taken are not given back.
    [[nodiscard]] bool acquire(std::uint64_t n, std::stop_token stop);

  private:
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::uint64_t rate_ = 0;  // bytes per second
    Clock::Instant last_;
    double tokens_ = 0.0;  // negative: debt already handed out
};

}  // namespace rurov::download
