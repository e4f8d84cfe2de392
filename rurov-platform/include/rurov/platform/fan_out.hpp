#pragma once

// A batch of tasks run at once on workers that are kept: the syncs of one
// round of a download's beat, the probes of a job's track files. The workers
// start as a batch first needs them and stay, idle between batches, until the
// owner goes, so that a round every beat starts no thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "rurov/platform/thread_set.hpp"

namespace rurov::platform {

// `run` may be called from several threads at once (their batches share the
// workers), never from a task; the destructor needs every run ended.
class FanOut {
  public:
    // Task `i` of a batch; it must not throw.
    using Task = std::function<void(std::size_t i)>;

    // Up to `max_workers` threads besides each caller's own.
    explicit FanOut(std::size_t max_workers) : max_workers_(max_workers) {}
    // Stops and joins the workers.
    ~FanOut();
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // Runs task(0) ... task(count - 1), each once, on the calling thread and
    // the workers at once (as many workers as the tasks can use, started
    // the first time they are needed), and returns once every task begun
    // has returned. Without a thread to spare the caller runs them all. A
    // stop of `stop` leaves the tasks not begun undone (the tasks under way
    // hear of it through their own token, when they hold one). True when
    // every task ran.
    bool run(std::size_t count, const Task& task, std::stop_token stop = {});

  private:
    struct Batch;

    Batch* open_batch();
    void run_one(Batch& batch, std::unique_lock<std::mutex>& lock);
    void serve(const std::stop_token& stop);

    const std::size_t max_workers_;
    std::mutex mutex_;
    std::condition_variable_any work_ready_;  // a batch has a task to take
    std::condition_variable done_;            // a task of some batch returned
    std::vector<Batch*> batches_;             // the runs under way, oldest first
    std::size_t live_ = 0;                    // workers started
    ThreadSet workers_;                       // last: joined before the rest goes
};

}  // namespace rurov::platform
