#include "rurov/platform/fan_out.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

using namespace std::chrono_literals;
using testing::wait_for;

// Every task of a batch, on as many threads as there are tasks: each waits
// (at most 30 s, so that a test fails rather than hangs) until all have
// begun, which only tasks running at once can do.
TEST(FanOut, EveryTaskRunsOnceAndTheyRunAtOnce) {
    FanOut fan_out(7);
    for (const std::size_t count : {0u, 1u, 2u, 8u}) {
        SCOPED_TRACE(count);
        std::vector<std::size_t> results(count, 0);
        std::atomic<std::size_t> begun{0};
        const bool all = fan_out.run(count, [&](std::size_t i) {
            ++begun;
            EXPECT_TRUE(wait_for([&] { return begun.load() == count; }, 30s)) << "task " << i;
            results[i] += i * i + 1;
        });
        EXPECT_TRUE(all);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(results[i], i * i + 1) << i;
    }
}

// More tasks than threads: the threads take them in turn, each runs once.
TEST(FanOut, MoreTasksThanWorkersAllRun) {
    FanOut fan_out(3);
    std::vector<std::atomic<int>> runs(1000);
    EXPECT_TRUE(fan_out.run(runs.size(), [&](std::size_t i) { ++runs[i]; }));
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
}

// The workers are started once and kept: round after round runs on the same
// threads (by the kernel's ids, which a new thread does not take over soon),
// the caller's and at most `max_workers` others.
TEST(FanOut, RoundsRunOnTheSameWorkers) {
    FanOut fan_out(3);
    std::mutex mutex;
    std::set<pid_t> threads;
    for (int round = 0; round < 50; ++round) {
        std::atomic<std::size_t> begun{0};
        ASSERT_TRUE(fan_out.run(4, [&](std::size_t) {
            ++begun;
            // All four at once, so that every worker takes part.
            (void)wait_for([&] { return begun.load() == 4; }, 30s);
            std::lock_guard lock(mutex);
            threads.insert(::gettid());
        }));
    }
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_TRUE(threads.contains(::gettid()));
}

// A stop leaves the tasks not begun undone and ends the run as soon as the
// tasks under way (which hear of the stop) have returned.
TEST(FanOut, AStopEndsTheRunPromptly) {
    FanOut fan_out(1);
    std::stop_source stop;
    std::atomic<std::size_t> begun{0};
    std::atomic<std::size_t> ran{0};
    std::mutex mutex;
    std::condition_variable_any cv;
    std::jthread stopper([&] {
        ASSERT_TRUE(wait_for([&] { return begun.load() == 2; }, 30s));
        stop.request_stop();
    });
    const auto token = stop.get_token();
    const bool all = fan_out.run(
        10,
        [&](std::size_t) {
            ++begun;
            // Waits for the stop: no task returns before it.
            std::unique_lock lock(mutex);
            cv.wait_for(lock, token, 60s, [] { return false; });
            ++ran;
        },
        token);
    EXPECT_FALSE(all);
    EXPECT_EQ(begun.load(), 2u);
    EXPECT_EQ(ran.load(), 2u);
}

// Two callers at once share the workers; each gets its own tasks' results.
TEST(FanOut, TwoCallersAtOnce) {
    FanOut fan_out(2);
    std::vector<int> a(100, 0);
    std::vector<int> b(100, 0);
    std::jthread other(
        [&] { EXPECT_TRUE(fan_out.run(b.size(), [&](std::size_t i) { b[i] = 2; })); });
    EXPECT_TRUE(fan_out.run(a.size(), [&](std::size_t i) { a[i] = 1; }));
    other.join();
    EXPECT_EQ(std::count(a.begin(), a.end(), 1), 100);
    EXPECT_EQ(std::count(b.begin(), b.end(), 2), 100);
}

}  // namespace
}  // namespace rurov::platform
