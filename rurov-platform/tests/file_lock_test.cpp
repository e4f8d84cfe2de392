/*
 * Exercises exclusive locks on files and folders through separate opens inside one process. A
 * taker that will not wait gets a successful but empty answer while the lock is held, a taker that
 * waits gets the lock after its release, and an error is left for paths that cannot be locked as
 * asked.
 */
#include "rurov/platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

UniqueFd open_file(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// Each open of a file is a holder of its own, as two processes are.
TEST(FileLock, OneHolderPerFileUntilItLetsGo) {
    testing::TempDir dir;
    const auto path = dir.path() / "x.lock";
    auto first = FileLock::take(open_file(path), LockWait::no);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());

    const UniqueFd other = open_file(path);
    // The attempt itself succeeds and answers false, so a busy lock is told apart from a failed
    // call.
    auto taken = lock_exclusive(other.get(), LockWait::no);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    auto second = FileLock::take(open_file(path), LockWait::no);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // Ending the lock object must free the file at once, so the descriptor refused above now gets
    // it.
    first->reset();
    taken = lock_exclusive(other.get(), LockWait::no);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
}

TEST(FileLock, AWaitingTakerGetsTheFolderOnceTheHolderLetsGo) {
    testing::TempDir dir;
    auto held = FileLock::take_folder(dir.path(), LockWait::no);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(held->has_value());
    auto busy = FileLock::take_folder(dir.path(), LockWait::no);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());

    std::atomic<bool> got{false};
    // The thread is declared after the flag and the folder it uses, so it is joined before they
    // go. It may ask before or after the reset below; both orders end with the lock.
    std::jthread waiter([&] {
        auto lock = FileLock::take_folder(dir.path(), LockWait::yes);
        got = lock && lock->has_value();
    });
    held->reset();
    EXPECT_TRUE(testing::wait_for([&] { return got.load(); }));
}

TEST(FileLock, WhatIsNotAFolderIsNoFolderLock) {
    testing::TempDir dir;
    ASSERT_TRUE(open_file(dir.path() / "file"));
    auto lock = FileLock::take_folder(dir.path() / "file", LockWait::no);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, ENOTDIR);
    auto missing = FileLock::take_folder(dir.path() / "none", LockWait::no);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace rurov::platform
