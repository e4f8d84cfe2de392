/*
 * Checks that ThreadSet joins finished threads, stops running ones and refuses new ones once
 * stopped. Most bodies block in Gates, so a test decides which thread ends, and by a gate or a
 * stop request. Results come back through atomics and the use count of a shared_ptr copied into
 * the bodies.
 */
#include "rurov/platform/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

using namespace std::chrono_literals;
using testing::wait_for;

// Gates the bodies of a test: each waits until its own gate opens or its
// stop is requested, at most `limit`, so a missing stop fails the test
// instead of hanging it.
class Gates {
  public:
    explicit Gates(std::size_t count) : open_(count, false) {}

    // Waits on gate `i`; true when it ended by a stop request.
    bool wait(std::size_t i, const std::stop_token& stop, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, stop, limit, [&] { return open_[i]; });
        // Reports the stop, not the gate: reaching the limit without a stop also gives false, and
        // a stop that comes when the gate is already open gives true.
        return stop.stop_requested();
    }
    void open(std::size_t i) {
        {
            // Setting the flag under the mutex keeps a waiter from missing the notification
            // between testing its gate and going to sleep.
            std::lock_guard lock(mutex_);
            open_[i] = true;
        }
        // The gates share one condition variable, so waking a single waiter could pick a body
        // whose gate is still shut.
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<bool> open_;
};

TEST(ThreadSet, ReapJoinsOnlyTheFinishedThreadsAfterTheirHoldingsAreGone) {
    ThreadSet set;
    Gates gates(3);
    auto held = std::make_shared<int>(0);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(set.start([&gates, i, held](std::stop_token stop) { gates.wait(i, stop); }));
    }
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.reap(), 0u);

    gates.open(1);
    std::size_t reaped = 0;
    // The counts of successive polls are summed, since thread 1 may not have ended at the first.
    ASSERT_TRUE(wait_for([&] { return (reaped += set.reap()) == 1; }));
    EXPECT_EQ(set.size(), 2u);
    // Four owners at first, the test and three bodies; now the test and two.
    EXPECT_EQ(held.use_count(), 3) << "the finished body's holdings are destroyed";

    gates.open(0);
    gates.open(2);
    ASSERT_TRUE(wait_for([&] { return (reaped += set.reap()) == 3; }));
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(held.use_count(), 1);
}

TEST(ThreadSet, StopAndJoinStopsEveryThreadAndWaitsForIt) {
    ThreadSet set;
    Gates gates(4);
    std::atomic<int> stopped{0};
    std::atomic<int> ended{0};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(set.start([&, i](std::stop_token stop) {
            if (gates.wait(i, stop))
                ++stopped;
            ++ended;
        }));
    }
    gates.open(3);  // one has finished on its own, not reaped yet
    // Without this wait the stop could reach body 3 before it saw its gate open, making stopped 4
    // instead of 3.
    ASSERT_TRUE(wait_for([&] { return ended.load() == 1; }));

    set.stop_and_join();
    EXPECT_EQ(ended.load(), 4) << "every thread has ended when it returns";
    EXPECT_EQ(stopped.load(), 3) << "the running ones ended by the stop request";
    EXPECT_EQ(set.size(), 0u);
}

TEST(ThreadSet, StartAfterStopIsRefusedWithoutRunningTheBody) {
    ThreadSet set;
    set.stop_and_join();
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    EXPECT_FALSE(set.start([&ran, held](std::stop_token) { ran = true; }));
    EXPECT_EQ(held.use_count(), 1) << "the refused body is destroyed";
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(ran.load());
}

TEST(ThreadSet, AThreadOfTheSetMayStopIt) {
    ThreadSet set;
    Gates gates(2);
    std::atomic<bool> other_stopped{false};
    std::atomic<bool> done{false};
    ASSERT_TRUE(set.start([&](std::stop_token stop) { other_stopped = gates.wait(0, stop); }));
    ASSERT_TRUE(set.start([&](std::stop_token) {
        set.stop_and_join();  // joins the other, leaves itself
        done = true;
    }));
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    // Gate 0 is never opened, so true can only come from the stop request.
    EXPECT_TRUE(other_stopped.load());
    EXPECT_FALSE(set.start([](std::stop_token) {}));
}

}  // namespace
}  // namespace rurov::platform
