#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stop_token>
#include <thread>

#include "manual_clock.hpp"
#include "rurov/download/rate_limiter.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using testing::ManualClock;

TEST(RateLimiter, WithoutLimitEveryAcquirePassesAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    for (const auto limit : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
        RateLimiter limiter(limit, clock);
        EXPECT_EQ(limiter.current_limit(), std::nullopt);
        EXPECT_EQ(limiter.reserve(1ull << 40), nanoseconds::zero());
    }
}

TEST(RateLimiter, BurstThenDebtsAddUp) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(1024, clock);
    EXPECT_EQ(limiter.current_limit(), 1048576u);
    // A full bucket lets 65536 bytes through at once, leaving 983040.
    EXPECT_EQ(limiter.reserve(65536), nanoseconds::zero());
    EXPECT_EQ(limiter.reserve(983040), nanoseconds::zero());
    EXPECT_GT(limiter.reserve(1), nanoseconds::zero());
}

TEST(RateLimiter, LargeAcquireSleepsItsDebtAndTheNextCallerPaysItFirst) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(1024, clock);
    EXPECT_EQ(limiter.reserve(2097152), nanoseconds(1'000'000'000));
    EXPECT_EQ(limiter.reserve(65536), nanoseconds(1'062'500'000));
}

TEST(RateLimiter, IdleTimeFillsAtMostOneSecond) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(1024, clock);
    EXPECT_EQ(limiter.reserve(1048576), nanoseconds::zero());
    clock->advance(60s);
    EXPECT_EQ(limiter.reserve(1048576), nanoseconds::zero());
    EXPECT_EQ(limiter.reserve(1048576), nanoseconds(1'000'000'000));
}

TEST(RateLimiter, SetLimitClipsTokensAndForgivesDebt) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(1024, clock);
    limiter.set_limit(512);  // the full bucket is cut to 524288
    EXPECT_EQ(limiter.reserve(524288), nanoseconds::zero());
    EXPECT_EQ(limiter.reserve(524288), nanoseconds(1'000'000'000));
    limiter.set_limit(512);  // the debt is forgiven: the bucket starts empty
    EXPECT_EQ(limiter.reserve(262144), nanoseconds(500'000'000));

    limiter.set_limit(std::nullopt);
    EXPECT_EQ(limiter.current_limit(), std::nullopt);
    EXPECT_EQ(limiter.reserve(1ull << 40), nanoseconds::zero());

    // Set again, the bucket starts empty and fills from now on.
    limiter.set_limit(1);
    EXPECT_EQ(limiter.reserve(1024), nanoseconds(1'000'000'000));
}

// Many callers taking chunks of varying size over a long (virtual) run stay
// within 5 % of the limit.
TEST(RateLimiter, LongRunRateMatchesTheLimit) {
    for (const std::uint32_t kbps : {1u, 64u, 1024u, 50000u}) {
        auto clock = std::make_shared<ManualClock>(/*auto_advance=*/true);
        RateLimiter limiter(kbps, clock);
        const std::uint64_t rate = std::uint64_t{kbps} * 1024;
        std::mt19937_64 random(kbps);
        std::uniform_int_distribution<std::uint64_t> chunk(1, std::max<std::uint64_t>(2, rate / 8));
        const auto start = clock->now();
        std::uint64_t bytes = 0;
        // Sixty seconds' worth of traffic, so the first second's burst weighs little.
        while (bytes < rate * 60) {
            const std::uint64_t n = chunk(random);
            limiter.acquire(n);
            bytes += n;
        }
        const double seconds = std::chrono::duration<double>(clock->now() - start).count();
        const double measured = static_cast<double>(bytes) / seconds;
        EXPECT_NEAR(measured / static_cast<double>(rate), 1.0, 0.05) << kbps << " KiB/s";
    }
}

TEST(RateLimiter, AcquireEndsPromptlyOnStop) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(1, clock);
    std::stop_source stop;
    EXPECT_TRUE(limiter.acquire(1024, stop.get_token()));  // the full bucket
    std::jthread caller([&] { EXPECT_FALSE(limiter.acquire(1 << 20, stop.get_token())); });
    ASSERT_TRUE(rurov::testing::wait_for([&] { return clock->sleepers() == 1; }));
    stop.request_stop();
    caller.join();

    // An already stopped caller does not pass.
    EXPECT_FALSE(limiter.acquire(1, stop.get_token()));
}

}  // namespace
}  // namespace rurov::download
