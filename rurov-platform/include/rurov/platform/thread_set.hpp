#pragma once

// A set of threads that is started, reaped and joined in one place: a server
// starts one thread per client, reaps the finished ones as it goes and joins
// the rest when it shuts down.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace rurov::platform {

// Every member may be called from any thread, also from a thread of the set
// itself. The destructor stops and joins every thread.
class ThreadSet {
  public:
    using Body = std::move_only_function<void(std::stop_token)>;

    ThreadSet() = default;
    ~ThreadSet() { stop_and_join(); }
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `body` on a new thread with a stop token that `stop_and_join`
    // requests. What `body` holds is destroyed on that thread before it
    // counts as finished. False, with `body` never run, once the set is
    // stopped or when the system has no thread to give.
    [[nodiscard]] bool start(Body body);

    // Joins the threads whose body has returned; returns how many.
    std::size_t reap();

    // Threads started and not yet reaped (finished ones included until the
    // next `reap`).
    [[nodiscard]] std::size_t size() const;

    // Refuses further starts, requests every thread's stop and waits for all
    // of them. A thread of the set that calls it is left to end by itself
    // (it cannot join itself).
    void stop_and_join();

  private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    bool stopped_ = false;
};

}  // namespace rurov::platform
