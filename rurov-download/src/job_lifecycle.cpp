#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "manager_internal.hpp"
#include "rurov/base/quote.hpp"

namespace rurov::download {
namespace {

// The job runs again after 5, 15 and 30 retry bases.
constexpr std::array<std::int64_t, 3> kRetryFactors = {5, 15, 30};

std::chrono::nanoseconds retry_delay(std::chrono::nanoseconds base, std::int64_t factor) {
    const auto count = base.count();
    if (count > 0 && count > std::numeric_limits<std::int64_t>::max() / factor) {
        return std::chrono::nanoseconds::max();
    }
    return base * factor;
}

std::uint64_t progress_mark(const core::JobProgress& progress) {
    return progress.bytes_done.load() + progress.parts_done.load();
}

}  // namespace

void DownloadManager::run_job_task(core::Task task, std::stop_token token,
                                   std::shared_ptr<core::JobProgress> progress,
                                   std::shared_ptr<StopReasonCell> stop_reason,
                                   std::shared_ptr<JobCompletion> completion) {
    const std::string id = task.id;
    // Whatever happens, the entry goes, the scheduler looks for the next task
    // and a waiting removal goes on. A cancel that found the entry after the
    // outcome was written (the task failed or paused a moment before) was
    // told the job would see it: it is carried out here, once the entry is
    // gone, as on a task without a job.
    struct Release {
        DownloadManager& manager;
        const std::string& id;
        const StopReasonCell& stop_reason;
        JobCompletion& completion;
        bool wake = true;
        bool outcome_saw_cancel = false;
        ~Release() {
            bool cancelled = false;
            {
                std::lock_guard lock(manager.table_->mutex);
                cancelled = !outcome_saw_cancel && stop_reason.get() == StopReason::cancel;
                manager.table_->jobs.erase(id);
            }
            if (cancelled)
                (void)manager.cancel(id);
            if (wake)
                manager.wake();
            completion.set();
        }
    } release{*this, id, *stop_reason, *completion};

    // Claim: queued → downloading, or leave the task alone.
    auto claimed = update_task(
        id,
        [](core::Task& row) {
            if (row.status != core::TaskStatus::queued)
                return false;
            row.status = core::TaskStatus::downloading;
            row.error.reset();
            return true;
        },
        Announce::yes);
    if (!claimed) {
        // The store cannot give the row now: the next try waits for the
        // scheduler's next tick instead of starting at once.
        release.wake = false;
        return;
    }
    if (!*claimed)
        return;
    core::Task working = std::move(**claimed);

    const ManagerLimits limits = this->limits();
    JobContext context{
        .task_id = id,
        .retry_base = services_.retry_base,
        .http_client = services_.download_client,
        .allow_local = services_.allow_local,
        .limiter = services_.limiter,
        .repository = services_.task_store,
        .token = token,
        .progress = progress,
        .connections =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, limits.connections_per_task)),
        .max_concurrent = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            limits.max_concurrent, std::numeric_limits<std::uint32_t>::max())),
        .clock = services_.clock,
    };
    // Only the job's thread calls it, so the step is announced once per job.
    bool processing_entered = false;
    context.on_processing = [&] {
        if (!std::exchange(processing_entered, true))
            enter_processing(id, *progress);
    };
    context.on_log = [&](std::string_view line) {
        if (services_.job_log) {
            services_.job_log(id, line);
            return;
        }
        const std::string text = "rurov: задача " + id + ": " + std::string(line) + "\n";
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
    };
    const media::ToolPaths tools = services_.tool_paths->locate_all_tools();

    auto run = [&]() -> Result<std::filesystem::path, DownloadError> {
        try {
            return run_job(context, working, tools);
        } catch (const std::exception& e) {
            return fail(DownloadError::other(e.what()));
        }
    };
    Result<std::filesystem::path, DownloadError> result = run();
    for (const std::int64_t factor : kRetryFactors) {
        if (result || !is_retryable(result.error()))
            break;
        if (!wait_or_stop(context, retry_delay(context.retry_base, factor))) {
            result = fail(DownloadError::stopped());
            break;
        }
        result = run();
    }

    // Outcome.
    const std::optional<StopReason> reason = stop_reason->get();
    release.outcome_saw_cancel = reason == StopReason::cancel;
    if (reason == StopReason::remove)
        return;  // the remover deletes the row
    // The figure a stopped run keeps, when its runner knows it: the task
    // shows no more than the next run starts from.
    const std::uint64_t kept = progress->kept_bytes.load();
    if (reason == StopReason::shutdown && !result &&
        result.error().kind() == DownloadErrorKind::stopped) {
        // The next start's recovery decides what becomes of the task.
        if (kept != core::JobProgress::kUnknownBytes) {
            (void)update_task(id, [&](core::Task& row) {
                row.bytes_done = kept;
                return true;
            });
        }
        return;
    }
    core::Task final_state = working;
    if (result) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*result, ec);
        final_state.status = core::TaskStatus::completed;
        final_state.output_path = result->string();
        final_state.completed_at = services_.clock->unix_millis();
        final_state.error.reset();
        (void)services_.task_store->replace_segments(id, {});
        if (ec) {
            final_state.bytes_total.reset();
        } else {
            final_state.bytes_total = size;
            final_state.bytes_done = size;
        }
    } else if (result.error().kind() == DownloadErrorKind::stopped) {
        if (reason == StopReason::cancel) {
            remove_task_files(final_state);
            (void)services_.task_store->replace_segments(id, {});
            final_state.status = core::TaskStatus::canceled;
        } else {
            final_state.status = core::TaskStatus::paused;
        }
    } else {
        final_state.status = core::TaskStatus::failed;
        // Kept with the row and sent whole with every listing: a failure that
        // carries outside text of any length is cut here, once.
        final_state.error = text::bounded(to_string(result.error()));
    }

    // Final write, over whatever status the row has now; the user's priority
    // and, unless completed, the scheduler's byte counts are kept.
    const bool completed = final_state.status == core::TaskStatus::completed;
    (void)update_task(
        id,
        [&](core::Task& row) {
            core::Task next = final_state;
            next.priority = row.priority;
            if (!completed) {
                next.bytes_done = kept != core::JobProgress::kUnknownBytes ? kept : row.bytes_done;
                next.bytes_total = row.bytes_total;
            }
            row = std::move(next);
            return true;
        },
        Announce::yes);
}

void DownloadManager::enter_processing(const std::string& id, const core::JobProgress& progress) {
    const TaskProgress counts = make_progress(id, progress, std::nullopt);
    (void)update_task(
        id,
        [&](core::Task& task) {
            if (task.status != core::TaskStatus::downloading &&
                task.status != core::TaskStatus::processing)
                return false;
            task.bytes_done = counts.bytes_done;
            task.bytes_total = stored_total(counts);
            task.status = core::TaskStatus::processing;
            return true;
        },
        Announce::yes);
}

Result<std::filesystem::path, DownloadError> DownloadManager::run_job(
    const JobContext& context, core::Task& task, const media::ToolPaths& tools) {
    bool reresolved = false;
    std::uint64_t mark = 0;
    if (!task.plan) {
        auto plan = services_.reresolver->reresolve(task);
        if (!plan)
            return fail(std::move(plan.error()));
        reresolved = true;
        task.plan = std::move(*plan);
        mark = progress_mark(*context.progress);
    }
    core::DownloadPlan plan = *task.plan;
    for (;;) {
        auto result = services_.runner->run_plan(context, task, plan, tools);
        if (result || result.error().kind() != DownloadErrorKind::link_expired)
            return result;

        const std::uint16_t status = result.error().status();
        if (reresolved && progress_mark(*context.progress) <= mark) {
            if (status == 410)
                return fail(DownloadError::link_expired(410));
            return fail(
                DownloadError::other("Доступ запрещён (HTTP " + std::to_string(status) +
                                     "): сервер не отдаёт файл даже по обновлённой ссылке"));
        }
        auto fresh = services_.reresolver->reresolve(task);
        if (!fresh)
            return fail(std::move(fresh.error()));
        plan = std::move(*fresh);
        reresolved = true;
        mark = progress_mark(*context.progress);
        task.plan = plan;
        // Stored without an event; the status stays whatever it is.
        (void)update_task(task.id, [&](core::Task& row) {
            row.plan = plan;
            return true;
        });
    }
}

}  // namespace rurov::download
