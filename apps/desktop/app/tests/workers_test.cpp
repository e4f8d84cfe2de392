// The worker threads that run the asynchronous commands.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::app::test {
namespace {

// Drives the application state's worker threads through spawn, wait_idle and destruction, and
// checks how often, how many at once and on which thread the works run. Most works capture the
// test's locals by reference, so each of those tests calls wait_idle before it reads results or
// returns. Tests that need works to overlap hold them on an atomic flag and open it once the
// overlap has been seen.
TEST(Workers, EveryWorkRunsOnceFromManyCallers) {
    AppFixture app;
    constexpr int kCallers = 8;
    constexpr int kPerCaller = 50;
    std::vector<std::atomic<int>> runs(kCallers * kPerCaller);
    std::vector<std::thread> threads;
    for (int c = 0; c < kCallers; ++c) {
        threads.emplace_back([&, c] {
            // Each work gets a slot of its own: caller 7 with i = 49 gives 399, the last of 400.
            for (int i = 0; i < kPerCaller; ++i)
                app.state->spawn([&runs, n = c * kPerCaller + i] { ++runs[n]; });
        });
    }
    for (auto& t : threads)
        t.join();
    // Only after the joins has every spawn been made; an earlier wait could find the workers idle
    // between two calls.
    app.state->wait_idle();
    for (std::size_t n = 0; n < runs.size(); ++n)
        EXPECT_EQ(runs[n].load(), 1) << "work " << n;
}

TEST(Workers, ALongWorkDoesNotHoldUpTheNext) {
    AppFixture app;
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};
    // More blocked works than idle workers are kept.
    constexpr int kBlocked = static_cast<int>(AppState::kMaxIdleWorkers) + 4;
    for (int i = 0; i < kBlocked; ++i) {
        app.state->spawn([&] {
            ++waiting;
            // Outlasts the 60-second waits below, so a blocked work cannot end early and free its
            // thread for the next one.
            rurov::testing::wait_for([&] { return open.load(); }, std::chrono::seconds(120));
        });
    }
    std::atomic<bool> ran{false};
    app.state->spawn([&] { ran = true; });
    EXPECT_TRUE(rurov::testing::wait_for([&] { return ran.load(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(rurov::testing::wait_for([&] { return waiting.load() == kBlocked; },
                                         std::chrono::seconds(60)));
    open = true;
    app.state->wait_idle();
}

TEST(Workers, ABurstOfSlowWorksRunsAtMostTheBoundAtOnceAndAllComplete) {
    AppFixture app;
    constexpr int kWorks = static_cast<int>(AppState::kMaxWorkers) * 2 + 5;
    std::atomic<bool> open{false};
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kWorks; ++i) {
        app.state->spawn([&] {
            const int now = ++running;
            int seen = peak.load();
            // Raises the peak to a maximum without a lock. A failed exchange reloads seen: with
            // now 3 and seen 2, if another work stores 5 first, the loop ends and 5 stays.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            rurov::testing::wait_for([&] { return open.load(); }, std::chrono::seconds(120));
            --running;
            ++done;
        });
    }
    // Every place is taken while the rest wait.
    EXPECT_TRUE(rurov::testing::wait_for(
        [&] { return running.load() == static_cast<int>(AppState::kMaxWorkers); },
        std::chrono::seconds(60)));
    open = true;
    app.state->wait_idle();
    EXPECT_EQ(done.load(), kWorks);
    // Equality checks both sides: the bound was reached and never passed.
    EXPECT_EQ(peak.load(), static_cast<int>(AppState::kMaxWorkers));
}

TEST(Workers, AnIdleWorkerTakesTheNextWork) {
    AppFixture app;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 20; ++i) {
        std::thread::id id;
        app.state->spawn([&] { id = std::this_thread::get_id(); });
        // Waiting here finishes the write to id and leaves the worker free before the next spawn.
        app.state->wait_idle();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1U);
}

TEST(Workers, ShutDownAnswersEveryCallFirst) {
    AppFixture app;
    constexpr int kCalls = 40;
    auto answers = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(dispatch(*app.state, *app.shell, "main", "list_tasks", json::Value::object(),
                             [answers](CommandReply r) {
                                 EXPECT_TRUE(r.ok);
                                 ++*answers;
                             }));
    }
    // No wait_idle comes first, so the count below holds only if destruction itself waits for the
    // answers.
    app.state.reset();
    EXPECT_EQ(answers->load(), kCalls);
}

}  // namespace
}  // namespace rurov::app::test
