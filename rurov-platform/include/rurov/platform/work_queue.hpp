#pragma once

// Worker threads that run posted work off the caller's thread: the desktop
// program's asynchronous commands, and the shell's notifications and openers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "rurov/platform/thread_set.hpp"

namespace rurov::platform {

// Every member may be called from any thread, also from a work it runs.
class WorkQueue {
  public:
    // Up to `max_workers` threads run works at once; up to `max_idle` of
    // them stay once they have nothing to do, the others end. With one
    // worker the works run one after another in the order they were posted.
    WorkQueue(std::size_t max_workers, std::size_t max_idle);
    // Waits for every posted work to end, then ends the workers.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Runs `work` on a worker: an idle worker takes it, or a new worker
    // starts when none is idle, so a long work never holds up another;
    // beyond `max_workers` works wait in order for the next free worker.
    void post(std::function<void()> work);
    // Waits until every posted work has ended.
    void wait_idle();

  private:
    void worker_loop();

    const std::size_t max_workers_;
    const std::size_t max_idle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable ready_;
    ThreadSet workers_;
    std::deque<std::function<void()>> work_;
    std::uint64_t running_ = 0;  // works queued or running
    std::size_t idle_ = 0;       // workers waiting for work
    std::size_t live_ = 0;       // workers started and not yet past their loop
    bool stopping_ = false;
};

}  // namespace rurov::platform
