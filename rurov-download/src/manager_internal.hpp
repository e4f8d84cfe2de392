#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rurov/download/manager.hpp"
#include "rurov/platform/thread_set.hpp"

namespace rurov::download {

// The stop-reason slot that a job shares with its entry in the running-job
// table: empty until someone stops the job; the latest reason wins.
class StopReasonCell {
  public:
    void set(StopReason reason) {
        std::lock_guard lock(mutex_);
        reason_ = reason;
    }
    // Sets `reason` unless the job is being stopped already.
    void set_if_empty(StopReason reason) {
        std::lock_guard lock(mutex_);
        if (!reason_)
            reason_ = reason;
    }
    [[nodiscard]] std::optional<StopReason> get() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<StopReason> reason_;
};

// Set once when a job's thread has done all its work (its entry is gone);
// any number of callers may wait for it.
class JobCompletion {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
    }
    // False when `deadline` came first.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return done_; });
    }
    [[nodiscard]] bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// One entry of the running-job table: a job that the scheduler started and
// that has not ended. The speed fields are touched only under the table's
// lock; the shared parts are the job's too.
struct RunningJob {
    std::optional<double> speed;  // smoothed bytes per second; absent before the first rate
    Clock::Instant last_sample_at;
    std::uint64_t last_sample_bytes = 0;
    bool first_sample = true;  // the next sample only records time and bytes
    std::stop_source token;
    std::shared_ptr<core::JobProgress> progress = std::make_shared<core::JobProgress>();
    std::shared_ptr<StopReasonCell> stop_reason = std::make_shared<StopReasonCell>();
    // Completes when the job's thread has finished; made with the entry so
    // that a removal can always wait for the job.
    std::shared_ptr<JobCompletion> handle = std::make_shared<JobCompletion>();
};

// One speed sample of a running job at `now`: the first sample only records;
// later ones at least 0.5 s apart smooth the rate into `speed` (factor 0.3).
// Returns the job's progress record.
[[nodiscard]] TaskProgress sample_speed(RunningJob& job, const std::string& id, Clock::Instant now);

// The total a task's row keeps of a progress record: the known size, never
// an estimate. A guess lives only in the record, marked as one; a row that
// kept it would show it as the size once the job is paused or the program
// starts again.
[[nodiscard]] std::optional<std::uint64_t> stored_total(const TaskProgress& record);

// The scheduler's wake-up: holds at most one pending signal. Shared between
// the manager and the scheduler thread, so the scheduler can wait without
// keeping the manager alive.
struct DownloadManager::WakeSignal {
    void notify() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_all();
    }

    // Waits for a signal, `timeout` or `stop`, whichever comes first, and
    // consumes the signal.
    void wait(std::chrono::milliseconds timeout, std::stop_token stop) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, stop, timeout, [&] { return pending; });
        pending = false;
    }

    std::mutex mutex;
    std::condition_variable_any cv;
    bool pending = false;
};

// The running-job table with its lock, and the threads of the jobs.
struct DownloadManager::JobTable {
    mutable std::mutex mutex;
    std::unordered_map<std::string, RunningJob> jobs;
    // Ids being removed, with the number of removals under way: such a task is
    // never started, so a removal cannot race a job that starts under it.
    std::map<std::string, int> removing;

    platform::ThreadSet threads;
};

}  // namespace rurov::download
