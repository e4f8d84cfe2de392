#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/job.hpp"
#include "rurov/core/settings.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/progress.hpp"
#include "rurov/download/rate_limiter.hpp"
#include "rurov/download/task.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::download {

// The limits the manager works under, from the user's settings.
struct ManagerLimits {
    std::optional<std::uint64_t> speed_limit;  // bytes per second
    std::uint64_t max_concurrent = 3;
    std::uint64_t connections_per_task = 16;
    bool auto_resume = false;

    bool operator==(const ManagerLimits&) const = default;
};

[[nodiscard]] ManagerLimits limits_from_settings(const core::Settings& settings);

// What the manager is built from (the command layer's service start-up).
struct ManagerServices {
    http::Client download_client;  // for every request of every job
    bool allow_local = false;      // RUROV_ALLOW_LOCAL is "1"
    std::shared_ptr<core::TaskRepository> task_store;
    std::shared_ptr<LinkReresolver> reresolver;
    std::shared_ptr<media::ToolPathsProvider> tool_paths;
    std::shared_ptr<RateLimiter> limiter;
    std::shared_ptr<PlanRunner> runner;  // runs each job's plan
    std::shared_ptr<Clock> clock = system_clock();
    // The unit of a job's retry delays (5, 15, 30 units) and of the runners'
    // back-off.
    std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
    // The text of one task in list_text (the page form); made once per row
    // and kept until the row changes.
    std::function<std::string(const core::Task&)> task_text = {};
    // The jobs' log: a line of the job of the task `task_id` (log_line),
    // from that job's thread. Empty: the lines go to the standard error,
    // each after "rurov: задача {id}: ".
    std::function<void(const std::string& task_id, std::string_view line)> job_log = {};
};

class StopReasonCell;
class JobCompletion;
class TaskTable;

// The download queue: tasks are added, scheduled by priority under the
// concurrency limit and run as jobs, each on its own thread; the user pauses,
// resumes, cancels, removes and re-prioritises them. Every change is written
// through the task store (a compare-and-set on the stored status) and
// announced as a TaskEvent.
//
// The manager keeps a copy of the task table in memory, read from the store
// on first use (and again after the start-up recovery) and updated with
// every row it writes; listing and the scheduler's choice of the next task
// work from that copy, the store stays the durable one. A row this version
// cannot read is held as an unreadable task (Task::unreadable): listed as
// failed, never started or written, removable.
//
// Shared by reference-counted handle; every operation may be called from any
// thread and blocks on the store, so never from the UI thread. Locks are held
// only for table look-ups and field writes, never across a store call or a
// wait. The scheduler thread holds the manager only during a tick, and every
// job holds it until the job ends; when the last handle goes, the scheduler
// stops and the finished job threads are joined.
class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
    struct PrivateTag {};

  public:
    [[nodiscard]] static std::shared_ptr<DownloadManager> create(ManagerServices services,
                                                                 const core::Settings& settings);
    DownloadManager(PrivateTag, ManagerServices services, const core::Settings& settings);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // A receiver of every event sent from now on (the channel keeps 256).
    [[nodiscard]] TaskEventReceiver subscribe() const { return events_.subscribe(); }

    // Stores a new queued task, announces it and wakes the scheduler.
    [[nodiscard]] Result<core::Task, DownloadError> add_task(NewTask task);

    // A running job is stopped and stores paused itself; a queued task becomes
    // paused. Anything else is left alone.
    [[nodiscard]] Status<DownloadError> pause(const std::string& id);
    // A paused or failed task is queued again, its error cleared.
    [[nodiscard]] Status<DownloadError> resume(const std::string& id);
    // A running job is stopped and stores canceled itself; a queued, paused or
    // failed task becomes canceled and loses its work folder and segments.
    [[nodiscard]] Status<DownloadError> cancel(const std::string& id);
    // Stops and awaits a running job, deletes the work folder (unless the task
    // completed) and the row, and announces the removal, also for an unknown id.
    [[nodiscard]] Status<DownloadError> remove(const std::string& id);
    // remove for many tasks at once: every running job among them is stopped
    // and awaited, the work folders of the unfinished ones go, and then all
    // the rows in one transaction, announced by one RemovedMany. A failure
    // of the store removes none of them.
    [[nodiscard]] Status<DownloadError> remove_many(const std::vector<std::string>& ids);
    // Any status; the status itself is kept.
    [[nodiscard]] Status<DownloadError> set_priority(const std::string& id, std::int64_t priority);

    // All tasks, highest priority first, then oldest, then by id.
    [[nodiscard]] Result<std::vector<core::Task>, DownloadError> list();
    // The same list as one JSON array of the services' task_text of each task.
    [[nodiscard]] Result<std::string, DownloadError> list_text();
    // Makes every row's text that list_text would make, last row first, so
    // that a list_text running at the same time meets them from the other
    // end. Nothing without a task_text or when the table cannot be read.
    void prepare_list_text();
    [[nodiscard]] Result<std::optional<core::Task>, DownloadError> find(const std::string& id);

    // New speed limit (at once, also for running jobs), concurrency, connections
    // and auto-resume (for jobs started from now on); wakes the scheduler.
    void apply_settings(const core::Settings& settings);

    // At start-up, before the scheduler: tasks left downloading or processing
    // become paused, and queued again when auto-resume is on; a task not
    // completed whose stored size only an estimate can have given (a stream,
    // yt-dlp) drops it and keeps its bytes.
    [[nodiscard]] Status<DownloadError> recover_on_start();

    // Records `reason` in the task's running job and cancels its token.
    // Returns whether the task had a running job. Does not wait.
    bool stop_job(const std::string& id, StopReason reason);

    // The program is about to quit: no job starts from now on, every running
    // job is stopped as by a pause (its progress and segments stay), and each
    // task whose job has stored itself paused is queued again, so the next
    // start goes on with it whatever auto-resume says. Waits up to `limit`
    // for the jobs; a job still running then is left to the start-up
    // recovery. Returns the ids queued again. Blocks: never on the UI thread.
    std::vector<std::string> hold_for_exit(std::chrono::milliseconds limit);

    // The orderly end of the downloads as the program quits (or is told to
    // end): no job starts from now on and every running job is stopped with
    // StopReason::shutdown (a job already being stopped keeps its reason),
    // so that each stores its exact progress and leaves its task to the next
    // start's recovery. Waits up to `budget` for the jobs to end; returns
    // whether they all did. Call it from outside the manager's own threads.
    bool shutdown(std::chrono::milliseconds budget);

    // One record per running job, with the speeds of the last scheduler tick.
    [[nodiscard]] std::vector<TaskProgress> progress_snapshot() const;

    // Starts the scheduler thread (once). It ticks when woken and at the latest
    // every 500 ms.
    void start_scheduler();

    // Wakes the scheduler; signals given while it is busy collapse into one.
    void wake();

    [[nodiscard]] ManagerLimits limits() const;

    // The compare-and-set update of one task: read, change, write back while
    // the stored status is still the one read; up to 8 attempts. `change`
    // edits the task as read and returns false to refuse. The outcome is the
    // task as written, or none when there is no such task or the change was
    // refused. With `announce`, a written task is announced before any other
    // write of a task can be: the announcements of one task come in the order
    // of its writes.
    enum class Announce : bool { no, yes };
    [[nodiscard]] Result<std::optional<core::Task>, DownloadError> update_task(
        const std::string& id, const std::function<bool(core::Task&)>& change,
        Announce announce = Announce::no);

    // update_task for a status change allowed from the statuses that `allowed`
    // accepts; queued clears the error. A written task is announced.
    [[nodiscard]] Result<std::optional<core::Task>, DownloadError> set_status(
        const std::string& id, const std::function<bool(core::TaskStatus)>& allowed,
        core::TaskStatus status);

  private:
    struct WakeSignal;
    struct JobTable;
    class RemovalMark;

    // Stops the task's running job, if it has one, for its removal and waits
    // until the job has ended.
    void end_job_for_removal(const std::string& id);

    void tick();
    // Reads the table from the store unless it is held already.
    [[nodiscard]] Status<DownloadError> ensure_loaded();
    // Start-up: drops the sizes that only an estimate can have given from the
    // rows of tasks not completed.
    [[nodiscard]] Status<DownloadError> drop_estimated_sizes();
    // Puts the stored row of `id` (or its absence) into the table, under
    // the write lock so that no write of the manager comes in between.
    void refresh(const std::string& id);
    void persist_progress(const std::vector<TaskProgress>& progress);
    void start_jobs();
    void run_job_task(core::Task task, std::stop_token token,
                      std::shared_ptr<core::JobProgress> progress,
                      std::shared_ptr<StopReasonCell> stop_reason,
                      std::shared_ptr<JobCompletion> completion);
    Result<std::filesystem::path, DownloadError> run_job(const JobContext& context,
                                                         core::Task& task,
                                                         const media::ToolPaths& tools);
    // The job's step into post-processing: a downloading task becomes
    // processing, with the byte counts of `progress`, and is announced.
    void enter_processing(const std::string& id, const core::JobProgress& progress);
    bool has_job(const std::string& id) const;
    void send(TaskEvent::Changed changed) const;
    void remove_task_files(const core::Task& task) const;

    ManagerServices services_;
    TaskEventSender events_{kTaskEventCapacity};

    mutable std::shared_mutex limits_mutex_;
    ManagerLimits limits_;

    // Held from a write of a task row to the announcement of what was written
    // and its entry in the table, and while the table is read from the store.
    std::mutex write_mutex_;
    std::unique_ptr<TaskTable> tasks_;
    std::atomic<bool> loaded_{false};

    // The running jobs and their threads (manager_internal.hpp).
    std::unique_ptr<JobTable> table_;

    std::shared_ptr<WakeSignal> wake_;
    std::atomic<std::uint64_t> next_seq_{0};
    // Set by hold_for_exit under the job table's lock: no job starts after it.
    bool holding_ = false;

    std::jthread scheduler_;
};

}  // namespace rurov::download
