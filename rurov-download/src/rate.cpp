/*
 * Paces byte counts with a token bucket refilled at the limit in KiB per second. Both acquire
 * forms charge it through reserve under the mutex and sleep after the lock is released, so
 * concurrent callers wait out a shared debt. A limit of none or 0 lets everything through.
 */
#include <algorithm>
#include <cmath>

#include "rurov/download/rate_limiter.hpp"

namespace rurov::download {

RateLimiter::RateLimiter(std::optional<std::uint32_t> limit_kbps, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
    rate_ = limit_kbps ? static_cast<std::uint64_t>(*limit_kbps) * 1024 : 0;
    enabled_ = limit_kbps.has_value() && rate_ != 0;
    last_ = clock_->now();
    tokens_ = limit_kbps ? static_cast<double>(rate_) : 0.0;
}

void RateLimiter::set_limit(std::optional<std::uint32_t> limit_kbps) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    rate_ = limit_kbps ? static_cast<std::uint64_t>(*limit_kbps) * 1024 : 0;
    enabled_ = limit_kbps.has_value() && rate_ != 0;
    const double cap = limit_kbps ? static_cast<double>(rate_) : 0.0;
    // Debt is forgiven and savings are cut to the new cap; a limit set after none starts with an
    // empty bucket.
    tokens_ = std::max(0.0, std::min(tokens_, cap));
    last_ = now;
}

std::optional<std::uint64_t> RateLimiter::current_limit() const {
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return std::nullopt;
    return rate_;
}

std::chrono::nanoseconds RateLimiter::reserve(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return std::chrono::nanoseconds::zero();
    const auto now = clock_->now();
    const double dt = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = now;
    const double rate = static_cast<double>(rate_);
    // The cap of one second's worth applies before n is taken, so a large n leaves debt: at 100
    // KiB/s, 204800 bytes from a full bucket leave -102400, a 1 s wait.
    tokens_ = std::min(tokens_ + dt * rate, rate) - static_cast<double>(n);
    if (tokens_ >= 0.0)
        return std::chrono::nanoseconds::zero();
    const double wait_ns = std::ceil(-tokens_ / rate * 1e9);
    constexpr double kMaxNs = 9.0e18;  // below the range of nanoseconds
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(wait_ns, kMaxNs)));
}

void RateLimiter::acquire(std::uint64_t n) {
    const auto wait = reserve(n);
    if (wait > std::chrono::nanoseconds::zero())
        clock_->sleep_for(wait);
}

bool RateLimiter::acquire(std::uint64_t n, std::stop_token stop) {
    if (stop.stop_requested())
        return false;
    const auto wait = reserve(n);
    if (wait <= std::chrono::nanoseconds::zero())
        return true;
    // The bytes stay charged even if the wait is cut short.
    return clock_->sleep_for(wait, stop);
}

}  // namespace rurov::download
