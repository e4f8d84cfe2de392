#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/plan.hpp"

namespace rurov::core {

// Where a task stands. The words are stored in the database and sent to the
// page; the order is the enumeration's.
enum class TaskStatus : std::uint8_t {
    queued,       // waiting for a free slot
    downloading,  // a job runs and is fetching data
    processing,   // a job runs and is joining, converting or placing the result
    paused,       // stopped by the user or interrupted; can be resumed
    completed,    // finished; output_path is the placed file
    failed,       // the last run ended with an error; `error` holds its text
    canceled,     // canceled by the user (one l in the word)
};

// "queued", "downloading", "processing", "paused", "completed", "failed",
// "canceled".
[[nodiscard]] std::string_view task_status_word(TaskStatus status);
// The status whose word is exactly `word` (case-sensitive, no trimming).
[[nodiscard]] std::optional<TaskStatus> parse_task_status(std::string_view word);

// One download task: one link, one chosen variant, one output file. A plain
// value; copies share nothing.
struct Task {
    // Creation time in Unix milliseconds as lowercase hexadecimal, then the
    // manager's sequence number as lowercase hexadecimal of at least 4 digits.
    std::string id;
    std::string source_url;
    std::optional<std::string> page_url;
    std::string provider;              // the provider that analysed the link
    std::optional<std::string> title;  // exactly as given, not cleaned
    Selection selection;
    std::optional<DownloadPlan> plan;  // absent for a task imported from a queue file
    TaskStatus status = TaskStatus::queued;
    // The planned path of the finished file; on completion the placed one.
    std::string output_path;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;  // may be an estimate
    std::optional<std::string> error;          // the text that ended the last run
    std::int64_t priority = 0;                 // higher starts earlier
    std::int64_t created_at = 0;               // Unix milliseconds
    std::int64_t updated_at = 0;               // Unix milliseconds of the last write
    std::optional<std::int64_t> completed_at;  // Unix milliseconds
    // Read from a row this version cannot read (a plan kind it does not know,
    // broken JSON, a status word of its own): the fields that could be read,
    // status failed and kUnreadableTaskText as the error. Such a task is shown
    // and can be removed; it is never started and never written back.
    bool unreadable = false;

    bool operator==(const Task&) const = default;
};

// The error of a task read from a row this version cannot read.
inline constexpr std::string_view kUnreadableTaskText =
    "Задача сохранена в формате, который эта версия не может прочитать";

// One stored resumable unit of a task: a byte range of a segmented download,
// the single record of a one-request download, or a piece of a stream
// download. The store keeps the values without interpreting them.
struct SegmentRecord {
    std::uint32_t idx = 0;
    std::string url;
    std::optional<std::uint64_t> range_start;  // first byte, inclusive
    std::optional<std::uint64_t> range_end;    // last byte, inclusive
    std::uint64_t bytes_done = 0;
    bool done = false;

    bool operator==(const SegmentRecord&) const = default;
};

// The only way into the stored tasks and their segments. Implementations are
// safe to call from many threads at once; calls block, so they are never
// made on the UI thread. Every failure is one error text; the repository
// retries nothing.
class TaskRepository {
  public:
    virtual ~TaskRepository() = default;

    // Stores a new task; an id that is already stored fails.
    [[nodiscard]] virtual Status<std::string> insert(const Task& task) = 0;
    // The task with this id, or nullopt when none is stored.
    [[nodiscard]] virtual Result<std::optional<Task>, std::string> get(const std::string& id) = 0;
    // The stored tasks among these ids, in the order of `ids`; unknown ids
    // are left out. One row that cannot be read fails the call.
    [[nodiscard]] virtual Result<std::vector<Task>, std::string> get_many(
        const std::vector<std::string>& ids) {
        std::vector<Task> out;
        for (const auto& id : ids) {
            auto read = get(id);
            if (!read)
                return fail(std::move(read.error()));
            if (*read)
                out.push_back(std::move(**read));
        }
        return out;
    }
    // All tasks: priority descending, then creation ascending, then id. One
    // unreadable row fails the whole list.
    [[nodiscard]] virtual Result<std::vector<Task>, std::string> list() = 0;
    // All tasks in list order, where a row that cannot be read comes as an
    // unreadable task (see Task::unreadable) instead of failing the list. Only
    // a failure of the store itself fails it.
    [[nodiscard]] virtual Result<std::vector<Task>, std::string> list_all() { return list(); }
    // Overwrites every column of the task's row (none when it is not stored).
    [[nodiscard]] virtual Status<std::string> update(const Task& task) = 0;
    // Compare-and-set: writes every column only while the stored status is
    // still `expected`; true when the row was written.
    [[nodiscard]] virtual Result<bool, std::string> update_if_status(const Task& task,
                                                                     TaskStatus expected) = 0;
    // Deletes the task and, with it, its segments; an unknown id is no error.
    [[nodiscard]] virtual Status<std::string> remove(const std::string& id) = 0;
    // Deletes these tasks and their segments; unknown ids are no error. A
    // store with transactions removes all of them or, on failure, none; this
    // default removes them one by one and stops at the first failure.
    [[nodiscard]] virtual Status<std::string> remove_many(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            if (auto done = remove(id); !done)
                return done;
        }
        return {};
    }

    // The task's segments in ascending idx (empty for an unknown id).
    [[nodiscard]] virtual Result<std::vector<SegmentRecord>, std::string> segments(
        const std::string& id) = 0;
    // Replaces all segments of the task in one transaction; an empty list
    // clears them. Of two records with the same idx the later one is kept.
    [[nodiscard]] virtual Status<std::string> replace_segments(
        const std::string& id, const std::vector<SegmentRecord>& records) = 0;
    // Stores one segment, replacing the one with the same idx.
    [[nodiscard]] virtual Status<std::string> upsert_segment(const std::string& id,
                                                             const SegmentRecord& record) = 0;
    // Marks every downloading or processing task paused (their jobs died with
    // the last process), its figure then the bytes its segments keep when it
    // has any, and returns their ids in no particular order.
    [[nodiscard]] virtual Result<std::vector<std::string>, std::string> recover_interrupted() = 0;
};

}  // namespace rurov::core
