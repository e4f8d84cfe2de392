#include <algorithm>

#include "manager_internal.hpp"
#include "task_table.hpp"

namespace rurov::download {
namespace {

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kMinSampleInterval = std::chrono::milliseconds(500);
constexpr double kSmoothing = 0.3;

bool is_running(core::TaskStatus status) {
    return status == core::TaskStatus::downloading || status == core::TaskStatus::processing;
}

}  // namespace

std::optional<std::uint64_t> stored_total(const TaskProgress& record) {
    return record.total_estimated ? std::nullopt : record.bytes_total;
}

TaskProgress sample_speed(RunningJob& job, const std::string& id, Clock::Instant now) {
    const auto elapsed =
        now > job.last_sample_at ? now - job.last_sample_at : Clock::Instant::duration::zero();
    const std::uint64_t bytes = job.progress->bytes_done.load();
    if (job.first_sample) {
        job.first_sample = false;
        job.last_sample_at = now;
        job.last_sample_bytes = bytes;
    } else if (elapsed >= kMinSampleInterval) {
        const std::uint64_t gained =
            bytes > job.last_sample_bytes ? bytes - job.last_sample_bytes : 0;
        const double rate =
            static_cast<double>(gained) / std::chrono::duration<double>(elapsed).count();
        job.speed = job.speed ? *job.speed + kSmoothing * (rate - *job.speed) : rate;
        job.last_sample_at = now;
        job.last_sample_bytes = bytes;
    }
    return make_progress(id, *job.progress, job.speed);
}

void DownloadManager::start_scheduler() {
    if (scheduler_.joinable())
        return;
    std::weak_ptr<DownloadManager> weak = weak_from_this();
    std::shared_ptr<WakeSignal> wake = wake_;
    scheduler_ =
        std::jthread([weak = std::move(weak), wake = std::move(wake)](std::stop_token stop) {
            while (!stop.stop_requested()) {
                wake->wait(kTick, stop);
                if (stop.stop_requested())
                    return;
                // The manager is held only for the tick, so the scheduler never
                // keeps it alive.
                std::shared_ptr<DownloadManager> manager = weak.lock();
                if (!manager)
                    return;
                manager->tick();
            }
        });
}

void DownloadManager::tick() {
    table_->threads.reap();
    const Clock::Instant now = services_.clock->now();
    std::vector<TaskProgress> progress;
    {
        std::lock_guard lock(table_->mutex);
        progress.reserve(table_->jobs.size());
        for (auto& [id, job] : table_->jobs)
            progress.push_back(sample_speed(job, id, now));
    }
    persist_progress(progress);
    if (!progress.empty())
        events_.send(TaskEvent{TaskEvent::Progress{std::move(progress)}});
    start_jobs();
}

void DownloadManager::persist_progress(const std::vector<TaskProgress>& progress) {
    for (const TaskProgress& record : progress) {
        const std::optional<std::uint64_t> total = stored_total(record);
        // A row that already holds these counts is not written again.
        if (const TaskRowPtr held = loaded_ ? tasks_->find(record.id) : nullptr;
            held && is_running(held->task().status) &&
            held->task().bytes_done == record.bytes_done && held->task().bytes_total == total) {
            continue;
        }
        // Not announced: the counts go out with the progress event.
        (void)update_task(record.id, [&](core::Task& task) {
            if (!is_running(task.status))
                return false;
            task.bytes_done = record.bytes_done;
            task.bytes_total = total;
            return true;
        });
    }
}

void DownloadManager::start_jobs() {
    const std::uint64_t max = limits().max_concurrent;
    for (;;) {
        {
            std::lock_guard lock(table_->mutex);
            if (holding_ || table_->jobs.size() >= max)
                return;
        }
        // The table in memory, read from the store once; while nothing is
        // queued this costs no more than a look at an empty set.
        if (!ensure_loaded())
            return;

        // Only this thread inserts entries, so the candidate cannot gain an
        // entry between the look-up and the insertion; a task under removal is
        // never started.
        std::optional<core::Task> candidate;
        std::stop_token token;
        std::shared_ptr<core::JobProgress> progress;
        std::shared_ptr<StopReasonCell> stop_reason;
        std::shared_ptr<JobCompletion> completion;
        {
            std::lock_guard lock(table_->mutex);
            if (holding_)
                return;
            candidate = tasks_->first_queued([&](const std::string& id) {
                return !table_->jobs.contains(id) && !table_->removing.contains(id);
            });
            if (!candidate)
                return;
            RunningJob entry;
            entry.last_sample_at = services_.clock->now();
            // Until its runner counts, the job shows what the task kept.
            entry.progress->bytes_done.store(candidate->bytes_done);
            token = entry.token.get_token();
            progress = entry.progress;
            stop_reason = entry.stop_reason;
            completion = entry.handle;
            table_->jobs.emplace(candidate->id, std::move(entry));
        }

        const std::string id = candidate->id;
        const bool started =
            table_->threads.start([self = shared_from_this(), task = std::move(*candidate), token,
                                   progress, stop_reason, completion](std::stop_token) mutable {
                self->run_job_task(std::move(task), token, std::move(progress),
                                   std::move(stop_reason), std::move(completion));
            });
        if (!started) {
            // No thread for it now: the task stays queued for a later tick.
            {
                std::lock_guard lock(table_->mutex);
                table_->jobs.erase(id);
            }
            completion->set();
            return;
        }
    }
}

}  // namespace rurov::download
