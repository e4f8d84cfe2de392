/*
 * Checks WorkQueue's order, overlap and idle wait by posting works that record their progress in
 * the test's locals. The works capture those by reference, so each test waits for them, through
 * the destructor or wait_idle(), before the locals go out of scope.
 */
#include "rurov/platform/work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

using testing::wait_for;

TEST(WorkQueue, OneWorkerRunsTheWorksOneAfterAnotherInOrder) {
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    {
        WorkQueue queue(1, 1);
        for (int i = 0; i < 50; ++i) {
            queue.post([&, i] {
                const int now = ++inside;
                int seen = most_inside.load();
                // A failed exchange reloads seen, so the loop ends once the stored maximum is at
                // least now.
                while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                }
                // The vector has no lock of its own; it relies on the works not overlapping.
                order.push_back(i);
                --inside;
            });
        }
        // The destructor waits for every posted work.
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(WorkQueue, ALongWorkDoesNotHoldUpTheNextAndWaitIdleWaitsForBoth) {
    WorkQueue queue(4, 1);
    std::atomic<bool> open{false};
    std::atomic<bool> second_ran{false};
    queue.post(
        [&] { ASSERT_TRUE(wait_for([&] { return open.load(); }, std::chrono::seconds(60))); });
    queue.post([&] { second_ran = true; });
    // The second work has to run while the first still waits, as open is set only afterwards.
    EXPECT_TRUE(wait_for([&] { return second_ran.load(); }, std::chrono::seconds(60)));
    open = true;
    queue.wait_idle();
}

TEST(WorkQueue, AWorkMayPostTheNext) {
    std::atomic<int> runs{0};
    WorkQueue queue(1, 1);
    queue.post([&] {
        ++runs;
        queue.post([&] { ++runs; });
    });
    EXPECT_TRUE(wait_for([&] { return runs.load() == 2; }));
    queue.wait_idle();
}

}  // namespace
}  // namespace rurov::platform
