/*
 * Checks that a writer waiting for a FairSharedMutex shuts out new readers, and that they get in
 * again afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rurov/base/locks.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::sync {
namespace {

TEST(FairSharedMutex, AWaitingWriterHoldsBackNewReaders) {
    FairSharedMutex lock;
    lock.lock_shared();
    std::thread writer([&] {
        lock.lock();
        lock.unlock();
    });
    // Once the writer waits, new readers are held back.
    ASSERT_TRUE(rurov::testing::wait_for([&] {
        if (!lock.try_lock_shared())
            return true;
        // A probe that got in must let go, or its hold would keep the writer blocked.
        lock.unlock_shared();
        return false;
    }));
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

}  // namespace
}  // namespace rurov::sync
