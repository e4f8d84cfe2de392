// The syncs of a round run at once on the Syncer's kept workers: a round
// every beat starts no thread.

#include "syncer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "rurov/testing/wait_for.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;

// Each round's six syncs wait until all six have begun (which only syncs
// run at once can do), and note the kernel's id of their thread, which a
// new thread does not take over soon: ten rounds run on the same six.
TEST(Syncer, RoundAfterRoundRunsOnTheSameThreads) {
    Syncer syncer;
    std::mutex mutex;
    std::set<pid_t> threads;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<std::size_t> begun{0};
        const std::vector<Syncer::Work> syncs(6, [&]() -> Status<std::error_code> {
            ++begun;
            if (!rurov::testing::wait_for([&] { return begun.load() == 6; }, 30s))
                return fail(std::make_error_code(std::errc::timed_out));
            std::lock_guard lock(mutex);
            threads.insert(::gettid());
            return {};
        });
        bool committed = false;
        ASSERT_TRUE(syncer.start([&] { return sync_together(syncer.fan_out(), syncs); },
                                 [&](Status<std::error_code> synced) {
                                     EXPECT_TRUE(synced);
                                     committed = true;
                                 }));
        syncer.finish();
        EXPECT_TRUE(committed);
    }
    EXPECT_EQ(threads.size(), 6u);
}

}  // namespace
}  // namespace rurov::download
