#pragma once

// Two locks that std does not offer: one that serves a waiting writer before
// later readers, and one that serves its waiters in the order they came.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rurov::sync {

// A reader-writer lock that serves a waiting writer before readers that
// arrive after it; try_lock_shared fails while a writer holds it or waits.
class FairSharedMutex {
  public:
    void lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t readers_ = 0;
    std::uint64_t writers_waiting_ = 0;
    bool writer_ = false;
};

// A mutex that hands itself to waiters in the order in which they asked.
class FifoMutex {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace rurov::sync
