/*
 * Two blocking locks, each built from a mutex for its counters and a condition variable for
 * waiting. FairSharedMutex admits many readers or one writer and holds new readers back while a
 * writer waits; FifoMutex serves callers in the order they took their tickets. State changes under
 * the internal mutex, and waiters are notified after it is released.
 */
#include "rurov/base/locks.hpp"

namespace rurov::sync {

void FairSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

void FairSharedMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        writer_ = false;
    }
    changed_.notify_all();
}

// A thread that already holds a shared lock must not call this again: a writer waiting in between
// would block the second call while itself waiting for the first to be released.
void FairSharedMutex::lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
}

bool FairSharedMutex::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || writers_waiting_ != 0)
        return false;
    ++readers_;
    return true;
}

void FairSharedMutex::unlock_shared() {
    bool last = false;
    {
        std::lock_guard guard(mutex_);
        last = --readers_ == 0;
    }
    // Earlier readers need not notify, since a waiting writer can go ahead only when the count is
    // zero.
    if (last)
        changed_.notify_all();
}

void FifoMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    // Wakes all waiters because only the one whose ticket equals serving_ can continue; waking a
    // single thread might pick another.
    turn_.notify_all();
}

}  // namespace rurov::sync
