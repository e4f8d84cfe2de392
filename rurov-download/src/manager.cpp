#include "rurov/download/manager.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "file_names.hpp"
#include "manager_internal.hpp"
#include "task_table.hpp"

namespace rurov::download {
namespace {

constexpr int kUpdateAttempts = 8;
constexpr std::string_view kKeepsChanging =
    "Не удалось сохранить задачу: её состояние постоянно меняется";
// A task read from a row this version cannot read is never started: a retry
// says so instead of doing nothing.
constexpr std::string_view kUnreadableRetry =
    "Задачу нельзя повторить: она сохранена в формате, который эта версия не может прочитать. "
    "Уберите её из списка и добавьте ссылку заново";

// The creation time in hexadecimal, then the sequence number in hexadecimal
// of at least four digits.
std::string task_id(std::int64_t created, std::uint64_t seq) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llx%04llx", static_cast<unsigned long long>(created),
                  static_cast<unsigned long long>(seq));
    return buf;
}

bool is_running_status(core::TaskStatus status) {
    return status == core::TaskStatus::downloading || status == core::TaskStatus::processing;
}

}  // namespace

ManagerLimits limits_from_settings(const core::Settings& settings) {
    ManagerLimits limits;
    if (settings.speed_limit_kbps) {
        limits.speed_limit = static_cast<std::uint64_t>(*settings.speed_limit_kbps) * 1024;
    }
    limits.max_concurrent = settings.max_concurrent;
    limits.connections_per_task = settings.connections_per_task;
    limits.auto_resume = settings.auto_resume;
    return limits;
}

std::shared_ptr<DownloadManager> DownloadManager::create(ManagerServices services,
                                                         const core::Settings& settings) {
    return std::make_shared<DownloadManager>(PrivateTag{}, std::move(services), settings);
}

DownloadManager::DownloadManager(PrivateTag, ManagerServices services,
                                 const core::Settings& settings)
    : services_(std::move(services)),
      limits_(limits_from_settings(settings)),
      tasks_(std::make_unique<TaskTable>()),
      table_(std::make_unique<JobTable>()),
      wake_(std::make_shared<WakeSignal>()) {}

DownloadManager::~DownloadManager() {
    // The last handle may go on the scheduler's or a job's own thread; that
    // thread cannot join itself and ends by itself right after.
    const auto self = std::this_thread::get_id();
    if (scheduler_.joinable()) {
        scheduler_.request_stop();
        if (scheduler_.get_id() == self) {
            scheduler_.detach();
        } else {
            scheduler_.join();
        }
    }
    // Leaves the calling job thread, if any, and joins the others, which have
    // all finished their work.
    table_->threads.stop_and_join();
}

void DownloadManager::send(TaskEvent::Changed changed) const {
    events_.send(TaskEvent{std::move(changed)});
}

void DownloadManager::wake() {
    wake_->notify();
}

ManagerLimits DownloadManager::limits() const {
    std::shared_lock lock(limits_mutex_);
    return limits_;
}

bool DownloadManager::has_job(const std::string& id) const {
    std::lock_guard lock(table_->mutex);
    return table_->jobs.contains(id);
}

void DownloadManager::remove_task_files(const core::Task& task) const {
    remove_work_dir(task.output_path, task.id);
}

Result<core::Task, DownloadError> DownloadManager::add_task(NewTask request) {
    const std::int64_t created = services_.clock->unix_millis();
    const std::uint64_t seq = next_seq_.fetch_add(1);
    const std::string stem = build_file_stem(request.title, request.output_extension);

    core::Task task;
    task.id = task_id(created, seq);
    task.source_url = std::move(request.source_url);
    task.page_url = std::move(request.page_url);
    task.provider = std::move(request.provider);
    task.title = std::move(request.title);
    task.selection = std::move(request.selection);
    task.plan = std::move(request.plan);
    task.status = core::TaskStatus::queued;
    task.output_path =
        join_output_path(request.download_dir, stem + "." + request.output_extension);
    task.bytes_done = 0;
    task.priority = 0;
    task.created_at = created;
    task.updated_at = created;

    {
        std::lock_guard lock(write_mutex_);
        if (auto stored = services_.task_store->insert(task); !stored) {
            return fail(DownloadError::database(stored.error()));
        }
        if (loaded_)
            tasks_->put(task);
        send({task});
    }
    wake();
    return task;
}

Status<DownloadError> DownloadManager::ensure_loaded() {
    if (loaded_)
        return {};
    std::lock_guard lock(write_mutex_);
    if (loaded_)
        return {};
    auto tasks = services_.task_store->list_all();
    if (!tasks)
        return fail(DownloadError::database(tasks.error()));
    tasks_->assign(std::move(*tasks));
    loaded_ = true;
    return {};
}

void DownloadManager::refresh(const std::string& id) {
    if (!loaded_)
        return;
    std::lock_guard lock(write_mutex_);
    auto read = services_.task_store->get(id);
    if (!read)
        return;  // a row that cannot be read now keeps what the table holds
    if (*read) {
        tasks_->put(std::move(**read));
    } else {
        tasks_->erase(id);
    }
}

Result<std::optional<core::Task>, DownloadError> DownloadManager::update_task(
    const std::string& id, const std::function<bool(core::Task&)>& change, Announce announce) {
    for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
        const TaskRowPtr held = loaded_ ? tasks_->find(id) : nullptr;
        if (held && held->task().unreadable)
            return std::optional<core::Task>{};  // shown and removable, never changed
        auto read = services_.task_store->get(id);
        if (!read)
            return fail(DownloadError::database(read.error()));
        if (!*read) {
            if (held)
                refresh(id);
            return std::optional<core::Task>{};
        }
        core::Task task = std::move(**read);
        // The store changed behind the table (or the table does not hold the
        // row yet): take the stored row.
        if (loaded_ && (!held || held->task() != task))
            refresh(id);
        const core::TaskStatus expected = task.status;
        if (!change(task))
            return std::optional<core::Task>{};
        task.updated_at = services_.clock->unix_millis();
        std::unique_lock lock(write_mutex_);
        auto written = services_.task_store->update_if_status(task, expected);
        if (!written)
            return fail(DownloadError::database(written.error()));
        if (*written) {
            if (loaded_)
                tasks_->put(task);
            if (announce == Announce::yes)
                send({task});
            return std::optional<core::Task>{std::move(task)};
        }
    }
    return fail(DownloadError::database(std::string(kKeepsChanging)));
}

Result<std::optional<core::Task>, DownloadError> DownloadManager::set_status(
    const std::string& id, const std::function<bool(core::TaskStatus)>& allowed,
    core::TaskStatus status) {
    auto written = update_task(
        id,
        [&](core::Task& task) {
            if (!allowed(task.status))
                return false;
            task.status = status;
            if (status == core::TaskStatus::queued)
                task.error.reset();
            return true;
        },
        Announce::yes);
    return written;
}

bool DownloadManager::stop_job(const std::string& id, StopReason reason) {
    std::lock_guard lock(table_->mutex);
    const auto it = table_->jobs.find(id);
    if (it == table_->jobs.end())
        return false;
    it->second.stop_reason->set(reason);
    it->second.token.request_stop();
    return true;
}

std::vector<std::string> DownloadManager::hold_for_exit(std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, std::shared_ptr<JobCompletion>>> stopped;
    {
        std::lock_guard lock(table_->mutex);
        holding_ = true;
        for (auto& [id, job] : table_->jobs) {
            job.stop_reason->set(StopReason::pause);
            job.token.request_stop();
            stopped.emplace_back(id, job.handle);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> queued;
    for (const auto& [id, completion] : stopped) {
        if (!completion->wait_until(deadline))
            continue;  // still stopping: the start-up recovery finds it
        auto written = set_status(
            id, [](core::TaskStatus s) { return s == core::TaskStatus::paused; },
            core::TaskStatus::queued);
        if (written && *written)
            queued.push_back(id);
    }
    return queued;
}

bool DownloadManager::shutdown(std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<std::shared_ptr<JobCompletion>> ending;
    {
        std::lock_guard lock(table_->mutex);
        holding_ = true;  // no job starts from now on
        for (auto& [id, job] : table_->jobs) {
            job.stop_reason->set_if_empty(StopReason::shutdown);
            job.token.request_stop();
            ending.push_back(job.handle);
        }
    }
    bool all = true;
    for (const auto& job : ending)
        all = job->wait_until(deadline) && all;
    return all;
}

Status<DownloadError> DownloadManager::pause(const std::string& id) {
    if (stop_job(id, StopReason::pause))
        return {};
    std::optional<core::TaskStatus> seen;
    auto written = set_status(
        id,
        [&](core::TaskStatus s) {
            seen = s;
            return s == core::TaskStatus::queued;
        },
        core::TaskStatus::paused);
    if (!written)
        return fail(written.error());
    // The scheduler started the task between the job look-up and the write:
    // stop that job, so the pause does not report success while it runs on.
    if (!*written && seen && is_running_status(*seen))
        stop_job(id, StopReason::pause);
    return {};
}

Status<DownloadError> DownloadManager::resume(const std::string& id) {
    // The table knows which rows could not be read; the store alone only
    // fails to read them.
    if (auto loaded = ensure_loaded(); !loaded)
        return fail(std::move(loaded.error()));
    if (const TaskRowPtr held = tasks_->find(id); held && held->task().unreadable)
        return fail(DownloadError::message(std::string(kUnreadableRetry)));
    std::optional<core::TaskStatus> seen;
    auto written = set_status(
        id,
        [&](core::TaskStatus s) {
            seen = s;
            return s == core::TaskStatus::paused || s == core::TaskStatus::failed;
        },
        core::TaskStatus::queued);
    if (!written)
        return fail(written.error());
    if (!*written && seen && is_running_status(*seen) && !has_job(id)) {
        // A row left downloading or processing with no job behind it (a final
        // write or a removal that failed in the store): queue it again. Only a
        // job claim writes these statuses, and it claims queued rows only, so
        // no job can appear for it in between.
        written = set_status(id, is_running_status, core::TaskStatus::queued);
        if (!written)
            return fail(written.error());
    }
    if (*written)
        wake();
    return {};
}

Status<DownloadError> DownloadManager::cancel(const std::string& id) {
    if (stop_job(id, StopReason::cancel))
        return {};
    std::optional<core::TaskStatus> seen;
    auto written = set_status(
        id,
        [&](core::TaskStatus s) {
            seen = s;
            return s == core::TaskStatus::queued || s == core::TaskStatus::paused ||
                   s == core::TaskStatus::failed;
        },
        core::TaskStatus::canceled);
    if (!written)
        return fail(written.error());
    if (!*written && seen && is_running_status(*seen)) {
        // Started by the scheduler a moment ago: the job cancels itself.
        if (stop_job(id, StopReason::cancel))
            return {};
        // Left running with no job behind it (see resume).
        written = set_status(id, is_running_status, core::TaskStatus::canceled);
        if (!written)
            return fail(written.error());
    }
    if (!*written)
        return {};
    remove_task_files(**written);
    (void)services_.task_store->replace_segments(id, {});
    return {};
}

// The ids a removal holds back from the scheduler: a task in it is not
// started, so a job found after marking is the last one it will have.
class DownloadManager::RemovalMark {
  public:
    RemovalMark(DownloadManager& manager, std::vector<std::string> ids)
        : manager_(manager), ids_(std::move(ids)) {
        std::lock_guard lock(manager_.table_->mutex);
        for (const auto& id : ids_)
            ++manager_.table_->removing[id];
    }
    ~RemovalMark() {
        std::lock_guard lock(manager_.table_->mutex);
        for (const auto& id : ids_) {
            auto it = manager_.table_->removing.find(id);
            if (it != manager_.table_->removing.end() && --it->second == 0)
                manager_.table_->removing.erase(it);
        }
    }
    RemovalMark(const RemovalMark&) = delete;
    RemovalMark& operator=(const RemovalMark&) = delete;

  private:
    DownloadManager& manager_;
    std::vector<std::string> ids_;
};

void DownloadManager::end_job_for_removal(const std::string& id) {
    if (!stop_job(id, StopReason::remove))
        return;
    std::shared_ptr<JobCompletion> handle;
    {
        std::lock_guard lock(table_->mutex);
        if (auto it = table_->jobs.find(id); it != table_->jobs.end())
            handle = it->second.handle;
    }
    if (handle)
        handle->wait();
}

Status<DownloadError> DownloadManager::remove(const std::string& id) {
    const RemovalMark mark(*this, {id});
    // Wait until a running job has finished with the row and the folder.
    end_job_for_removal(id);

    const auto delete_row = [&](bool stored) -> Status<DownloadError> {
        std::lock_guard lock(write_mutex_);
        if (stored) {
            if (auto deleted = services_.task_store->remove(id); !deleted)
                return fail(DownloadError::database(deleted.error()));
        }
        if (loaded_)
            tasks_->erase(id);
        events_.send(TaskEvent{TaskEvent::Removed{id}});
        return {};
    };

    // A row this version cannot read: what it says of its files is not
    // trusted, so only the row goes.
    if (const TaskRowPtr held = loaded_ ? tasks_->find(id) : nullptr;
        held && held->task().unreadable) {
        return delete_row(true);
    }
    auto read = services_.task_store->get(id);
    if (!read)
        return fail(DownloadError::database(read.error()));
    if (*read && (*read)->status != core::TaskStatus::completed)
        remove_task_files(**read);
    return delete_row(read->has_value());
}

Status<DownloadError> DownloadManager::remove_many(const std::vector<std::string>& requested) {
    std::vector<std::string> ids;
    ids.reserve(requested.size());
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& id : requested) {
            if (seen.insert(id).second)
                ids.push_back(id);
        }
    }
    if (ids.empty())
        return {};
    const RemovalMark mark(*this, ids);
    for (const auto& id : ids)
        end_job_for_removal(id);
    if (auto loaded = ensure_loaded(); !loaded)
        return fail(std::move(loaded.error()));

    // As remove does for one task: the rows are read (all in one go), the
    // work folders of the unfinished ones deleted, and then the rows go in
    // one transaction; the table and the windows learn of them at once. A
    // row this version cannot read is not read again: only the row goes.
    std::vector<std::string> readable;
    readable.reserve(ids.size());
    for (const auto& id : ids) {
        if (const TaskRowPtr held = tasks_->find(id); !held || !held->task().unreadable)
            readable.push_back(id);
    }
    auto rows = services_.task_store->get_many(readable);
    if (!rows)
        return fail(DownloadError::database(rows.error()));
    for (const auto& row : *rows) {
        if (row.status != core::TaskStatus::completed)
            remove_task_files(row);
    }
    // Only the tasks that were there are removed and announced: an id that
    // no task has changes nothing.
    std::erase_if(ids, [&](const std::string& id) {
        return tasks_->find(id) == nullptr &&
               std::ranges::find(*rows, id, &core::Task::id) == rows->end();
    });
    if (ids.empty())
        return {};
    std::lock_guard lock(write_mutex_);
    if (auto deleted = services_.task_store->remove_many(ids); !deleted)
        return fail(DownloadError::database(deleted.error()));
    for (const auto& id : ids)
        tasks_->erase(id);
    events_.send(TaskEvent{TaskEvent::RemovedMany{std::move(ids)}});
    return {};
}

Status<DownloadError> DownloadManager::set_priority(const std::string& id, std::int64_t priority) {
    auto written = update_task(
        id,
        [&](core::Task& task) {
            task.priority = priority;
            return true;
        },
        Announce::yes);
    if (!written)
        return fail(written.error());
    if (*written)
        wake();
    return {};
}

Result<std::vector<core::Task>, DownloadError> DownloadManager::list() {
    if (auto loaded = ensure_loaded(); !loaded)
        return fail(std::move(loaded.error()));
    std::vector<core::Task> tasks;
    const auto rows = tasks_->rows();
    tasks.reserve(rows.size());
    for (const auto& row : rows)
        tasks.push_back(row->task());
    return tasks;
}

Result<std::string, DownloadError> DownloadManager::list_text() {
    if (!services_.task_text)
        return fail(DownloadError::other("no task writer"));
    if (auto loaded = ensure_loaded(); !loaded)
        return fail(std::move(loaded.error()));
    const auto rows = tasks_->rows();
    std::size_t size = 2;
    for (const auto& row : rows)
        size += row->text(services_.task_text).size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            out += ',';
        out += rows[i]->text(services_.task_text);
    }
    out += ']';
    return out;
}

void DownloadManager::prepare_list_text() {
    if (!services_.task_text || !ensure_loaded())
        return;
    const auto rows = tasks_->rows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        (void)(*it)->text(services_.task_text);
}

Result<std::optional<core::Task>, DownloadError> DownloadManager::find(const std::string& id) {
    if (ensure_loaded()) {
        if (const TaskRowPtr held = tasks_->find(id))
            return std::optional<core::Task>(held->task());
    }
    auto task = services_.task_store->get(id);
    if (!task)
        return fail(DownloadError::database(task.error()));
    return std::move(*task);
}

void DownloadManager::apply_settings(const core::Settings& settings) {
    services_.limiter->set_limit(settings.speed_limit_kbps);
    {
        std::unique_lock lock(limits_mutex_);
        limits_ = limits_from_settings(settings);
    }
    wake();
}

Status<DownloadError> DownloadManager::recover_on_start() {
    auto ids = services_.task_store->recover_interrupted();
    if (!ids)
        return fail(DownloadError::database(ids.error()));
    if (auto dropped = drop_estimated_sizes(); !dropped)
        return dropped;
    {
        // The recovery changed rows in the store itself: read the table anew.
        // Should that fail, the first use reads it.
        std::lock_guard lock(write_mutex_);
        loaded_ = false;
        if (auto tasks = services_.task_store->list_all()) {
            tasks_->assign(std::move(*tasks));
            loaded_ = true;
        }
    }
    if (!limits().auto_resume)
        return {};
    for (const auto& id : *ids) {
        auto written = set_status(
            id, [](core::TaskStatus s) { return s == core::TaskStatus::paused; },
            core::TaskStatus::queued);
        if (!written)
            return fail(written.error());
    }
    return {};
}

Status<DownloadError> DownloadManager::drop_estimated_sizes() {
    // Before they stored only known sizes, earlier builds stored a stream's
    // or yt-dlp's estimate as a task's size, and the row cannot tell which
    // it holds. A stream's size is known only when every piece has a byte
    // range, and its job states it again when it runs; a file's stated
    // length and a finished task's size are known.
    const auto estimated_only = [](const core::Task& task) {
        return task.bytes_total && task.status != core::TaskStatus::completed && task.plan &&
               !std::holds_alternative<core::HttpPlan>(*task.plan);
    };
    auto tasks = services_.task_store->list_all();
    if (!tasks)
        return fail(DownloadError::database(tasks.error()));
    for (core::Task& task : *tasks) {
        if (!estimated_only(task))
            continue;
        const core::TaskStatus expected = task.status;
        task.bytes_total.reset();
        // A row that changed since the listing is left to the job that
        // changed it.
        if (auto written = services_.task_store->update_if_status(task, expected); !written)
            return fail(DownloadError::database(written.error()));
    }
    return {};
}

std::vector<TaskProgress> DownloadManager::progress_snapshot() const {
    std::lock_guard lock(table_->mutex);
    std::vector<TaskProgress> out;
    if (table_->jobs.empty())
        return out;
    out.reserve(std::max<std::size_t>(4, table_->jobs.size()));
    for (const auto& [id, job] : table_->jobs)
        out.push_back(make_progress(id, *job.progress, job.speed));
    return out;
}

}  // namespace rurov::download
