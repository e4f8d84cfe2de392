/*
 * Checks how a job waits: between tries at storing a segment, for bandwidth, and for a plain
 * length of time. A manual clock stands in for real time, so the tests read the waits asked for or
 * move time on themselves. Store failures are injected through a hook on store_, and sqlite_ shows
 * what was really kept.
 */
#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace rurov::download::testing {
namespace {

class JobWaitsTest : public ManagerTest {
  protected:
    // Limiter and context share one clock, so a test steers both kinds of wait through it.
    JobContext context(std::shared_ptr<Clock> clock, std::stop_token token = {}) {
        return JobContext{
            .task_id = "t1",
            .http_client = *client_,
            .limiter = std::make_shared<RateLimiter>(1, clock),
            .repository = store_,
            .token = token,
            .progress = std::make_shared<core::JobProgress>(),
            .clock = clock,
        };
    }
};

TEST_F(JobWaitsTest, StoreRetryTriesThreeTimesThenGivesUp) {
    put("t1", core::TaskStatus::downloading);
    auto clock = std::make_shared<ManualClock>(/*auto_advance=*/true);
    std::atomic<int> failures_left{100};
    store_->set_hook([&](std::string_view op, const std::string&) -> std::optional<std::string> {
        // The count drops only for upsert_segment, as && stops at other operations.
        if (op == "upsert_segment" && failures_left-- > 0)
            return "database is locked";
        return std::nullopt;
    });
    with_store_retry(context(clock), segment(10));
    EXPECT_EQ(store_->calls("upsert_segment"), 3);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms, 600ms}));
    EXPECT_TRUE(sqlite_->segments("t1")->empty());

    // One failure: stored on the second try after 200 ms.
    store_->reset_counts();
    // The first part left 97 of the 100 failures; with 1, the first try fails and the second finds
    // 0 and passes.
    failures_left = 1;
    auto clock2 = std::make_shared<ManualClock>(true);
    with_store_retry(context(clock2), segment(10));
    EXPECT_EQ(store_->calls("upsert_segment"), 2);
    EXPECT_EQ(clock2->sleeps(), std::vector<std::chrono::nanoseconds>{200ms});
    EXPECT_EQ(sqlite_->segments("t1")->size(), 1u);
}

TEST_F(JobWaitsTest, BandwidthAndBackOffWaitsEndOnStop) {
    auto clock = std::make_shared<ManualClock>();
    std::stop_source stop;
    const JobContext ctx = context(clock, stop.get_token());
    ASSERT_TRUE(acquire_bandwidth(ctx, 1024));  // the full bucket of 1 KiB/s
    std::jthread waiter([&] {
        // The bucket is empty and nobody advances this clock, so only the stop can end this wait.
        EXPECT_EQ(acquire_bandwidth(ctx, 4096).error(), DownloadError::stopped());
        EXPECT_EQ(wait_or_stop(ctx, std::chrono::hours(1)).error(), DownloadError::stopped());
    });
    // Stopping before the waiter sleeps would not test waking a wait under way.
    ASSERT_TRUE(rurov::testing::wait_for([&] { return clock->sleepers() == 1; }));
    stop.request_stop();
    waiter.join();

    // Without a stop the wait simply passes.
    std::stop_source other;
    const JobContext calm = context(clock, other.get_token());
    std::jthread sleeper([&] { EXPECT_TRUE(wait_or_stop(calm, 5s)); });
    ASSERT_TRUE(rurov::testing::wait_for([&] { return clock->sleepers() == 1; }));
    clock->advance(5s);
    sleeper.join();
}

}  // namespace
}  // namespace rurov::download::testing
