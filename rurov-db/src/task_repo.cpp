/*
 * Keeps download tasks and their segment records in SQLite, passing failures back as error texts.
 * A write flattens a task into fifteen values with columns_after_id, to which the caller adds the
 * id in the place its statement wants; a read rebuilds the task by column name in read_task_row.
 * Work of several statements runs in one transaction that is rolled back when a function returns
 * before commit. Rows that cannot be read come out of list_all as flagged tasks, which insert and
 * both updates refuse, so the stored row survives until it is removed.
 */
#include "rurov/db/task_repo.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "rurov/core/media.hpp"
#include "task_json.hpp"

namespace rurov::db {

namespace {

// Sixteen values: the id, then the fifteen in the order of columns_after_id. It is a plain INSERT,
// so an id already in the table is an error; replacing the row would also delete its segments
// through the cascade.
constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, source_url, page_url, provider, title, selection_json, plan_json, "
    "status, output_path, bytes_done, bytes_total, error_json, priority, created_at, updated_at, "
    "completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// read_task_row looks these columns up by name, so their order is free here but a renamed or
// dropped column makes the read fail.
constexpr std::string_view kSelectTask =
    "SELECT id, source_url, page_url, provider, title, selection_json, plan_json, status, "
    "output_path, bytes_done, bytes_total, error_json, priority, created_at, updated_at, "
    "completed_at FROM tasks WHERE id = ?";

// The id breaks ties, which keeps the order the same from call to call. Tasks with (priority,
// created_at) of (0, 50), (5, 200) and (5, 100) come out as (5, 100), (5, 200), (0, 50).
constexpr std::string_view kSelectTasks =
    "SELECT id, source_url, page_url, provider, title, selection_json, plan_json, status, "
    "output_path, bytes_done, bytes_total, error_json, priority, created_at, updated_at, "
    "completed_at FROM tasks ORDER BY priority DESC, created_at ASC, id ASC";

// Writes the whole row, so a caller holding an old copy of the task overwrites whatever was stored
// since. The id is the sixteenth value, after those of columns_after_id.
constexpr std::string_view kUpdateTask =
    "UPDATE tasks SET source_url = ?, page_url = ?, provider = ?, title = ?, selection_json = ?, "
    "plan_json = ?, status = ?, output_path = ?, bytes_done = ?, bytes_total = ?, error_json = ?, "
    "priority = ?, created_at = ?, updated_at = ?, completed_at = ? WHERE id = ?";

// The status test and the write are one statement, so no other writer can change the status
// between them. Status is bound twice: the seventh value is the new one, the seventeenth the one
// the row must still have.
constexpr std::string_view kUpdateTaskIfStatus =
    "UPDATE tasks SET source_url = ?, page_url = ?, provider = ?, title = ?, selection_json = ?, "
    "plan_json = ?, status = ?, output_path = ?, bytes_done = ?, bytes_total = ?, error_json = ?, "
    "priority = ?, created_at = ?, updated_at = ?, completed_at = ? WHERE id = ? AND status = ?";

// Segment rows go along through ON DELETE CASCADE, which SQLite obeys only on connections with
// foreign_keys switched on.
constexpr std::string_view kDeleteTask = "DELETE FROM tasks WHERE id = ?";

// read_segment_row takes these columns by position, 0 to 5, so a change of order here must be made
// there too.
constexpr std::string_view kSelectSegments =
    "SELECT idx, url, range_start, range_end, bytes_done, done FROM segments WHERE task_id = ? "
    "ORDER BY idx";

constexpr std::string_view kDeleteSegments = "DELETE FROM segments WHERE task_id = ?";

// The key is (task_id, idx): a record with an idx the task already has takes the place of the old
// one. An unknown task_id is refused by the foreign key.
constexpr std::string_view kInsertSegment =
    "INSERT OR REPLACE INTO segments (task_id, idx, url, range_start, range_end, bytes_done, "
    "done) VALUES (?, ?, ?, ?, ?, ?, ?)";

// A job that died left the last progress figure in its row, which counts
// bytes that were still in flight; its segment records count only what a
// sync made lasting, which is what the next run starts from. So the row
// takes their sum, and never shows more than the next run finds (a task
// without segments keeps its figure).
constexpr std::string_view kRecover =
    "UPDATE tasks SET status = 'paused', bytes_done = COALESCE((SELECT SUM(segments.bytes_done) "
    "FROM segments WHERE segments.task_id = tasks.id), bytes_done) "
    "WHERE status IN ('downloading', 'processing') RETURNING id";

// Byte counts are unsigned but SQLite integers are signed: store at most the
// largest signed value.
[[nodiscard]] Value clamped(std::uint64_t n) {
    // The smaller value is picked while both are unsigned. Casting first would turn 2^63 into a
    // negative number; this way it is stored as 9223372036854775807.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(n, kMax));
}

// Keeps "unknown" apart from zero: nullopt gives the empty Value, while a count of 0 gives the
// integer 0.
[[nodiscard]] Value clamped(const std::optional<std::uint64_t>& n) {
    return n ? clamped(*n) : Value{};
}

[[nodiscard]] Value text_or_null(const std::optional<std::string>& text) {
    return text ? Value{*text} : Value{};
}

[[nodiscard]] Value integer_or_null(const std::optional<std::int64_t>& n) {
    return n ? Value{*n} : Value{};
}

// The fifteen columns other than id, in the order of the UPDATE statements.
[[nodiscard]] Params columns_after_id(const core::Task& task) {
    std::optional<std::string> plan = detail::plan_to_json(task.plan);
    // Bound by position, so a column added or moved here has to change in the INSERT and in both
    // UPDATE statements as well. The status goes in as its word and the error as a JSON string
    // literal, the forms read_task_row expects back.
    return Params{
        task.source_url,
        text_or_null(task.page_url),
        task.provider,
        text_or_null(task.title),
        detail::selection_to_json(task.selection),
        text_or_null(plan),
        std::string(core::task_status_word(task.status)),
        task.output_path,
        clamped(task.bytes_done),
        clamped(task.bytes_total),
        text_or_null(detail::error_to_json(task.error)),
        task.priority,
        task.created_at,
        task.updated_at,
        integer_or_null(task.completed_at),
    };
}

// Returns from the function that uses it, so that function must return a Result with a string
// error. The do/while makes it one statement, which is what lets it stand under an if without
// braces, and the expression is evaluated once.
#define TRY_ASSIGN(target, expr)                         \
    do {                                                 \
        auto try_result_ = (expr);                       \
        if (!try_result_)                                \
            return fail(std::move(try_result_.error())); \
        target = std::move(*try_result_);                \
    } while (false)

// One result row to a task. Columns are found by name; the first column or
// JSON text that cannot be read ends the read with its error.
[[nodiscard]] Result<core::Task, std::string> read_task_row(const Row& row) {
    std::string status_word;
    std::optional<std::string> plan_json;
    std::optional<std::string> error_json;
    std::optional<std::string> output_path;
    std::string selection_json;
    core::Task task;
    TRY_ASSIGN(status_word, row.text("status"));
    TRY_ASSIGN(plan_json, row.optional_text("plan_json"));
    TRY_ASSIGN(error_json, row.optional_text("error_json"));
    TRY_ASSIGN(output_path, row.optional_text("output_path"));
    TRY_ASSIGN(task.id, row.text("id"));
    TRY_ASSIGN(task.source_url, row.text("source_url"));
    TRY_ASSIGN(task.page_url, row.optional_text("page_url"));
    TRY_ASSIGN(task.provider, row.text("provider"));
    TRY_ASSIGN(task.title, row.optional_text("title"));
    core::cut_title(task.title);
    TRY_ASSIGN(selection_json, row.text("selection_json"));

    // The selection must be present and readable, whereas a NULL plan_json is normal and leaves
    // task.plan unset.
    TRY_ASSIGN(task.selection, detail::selection_from_json(selection_json));
    if (plan_json)
        TRY_ASSIGN(task.plan, detail::plan_from_json(*plan_json));

    // An unknown word ends the read instead of falling back to some default, because a later
    // update would write that default over the stored status.
    auto status = core::parse_task_status(status_word);
    if (!status)
        return fail("неизвестное состояние задачи «" + status_word + "»");
    task.status = *status;
    // NULL and an empty path both become an empty string, so a task read from a NULL column and
    // updated stores an empty text there.
    task.output_path = output_path.value_or(std::string());

    std::int64_t bytes_done = 0;
    TRY_ASSIGN(bytes_done, row.integer("bytes_done"));
    // A negative figure counts as 0. Cast as it stands, -5 would become 18446744073709551611
    // bytes.
    task.bytes_done = bytes_done > 0 ? static_cast<std::uint64_t>(bytes_done) : 0;
    std::optional<std::int64_t> bytes_total;
    TRY_ASSIGN(bytes_total, row.optional_integer("bytes_total"));
    // NULL leaves the total unset, meaning unknown; a stored negative total becomes 0, which is a
    // known value.
    if (bytes_total)
        task.bytes_total = *bytes_total > 0 ? static_cast<std::uint64_t>(*bytes_total) : 0;

    // error_from_json also bounds the length, so an update after this read can store a shorter
    // error than the row held before.
    if (error_json)
        TRY_ASSIGN(task.error, detail::error_from_json(*error_json));

    TRY_ASSIGN(task.priority, row.integer("priority"));
    TRY_ASSIGN(task.created_at, row.integer("created_at"));
    TRY_ASSIGN(task.updated_at, row.integer("updated_at"));
    TRY_ASSIGN(task.completed_at, row.optional_integer("completed_at"));
    return task;
}

[[nodiscard]] std::uint64_t non_negative(std::int64_t n) {
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

[[nodiscard]] Result<core::SegmentRecord, std::string> read_segment_row(const Row& row) {
    core::SegmentRecord record;
    std::int64_t idx = 0;
    TRY_ASSIGN(idx, row.integer_at(0));
    // The range is tested before narrowing to 32 bits: a bare cast would make -1 into 4294967295.
    // Values outside 0 to 4294967295 give 0 and do not fail the read.
    record.idx = idx >= 0 && idx <= std::int64_t{0xFFFFFFFF} ? static_cast<std::uint32_t>(idx) : 0;
    TRY_ASSIGN(record.url, row.text_at(1));
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    TRY_ASSIGN(start, row.optional_integer_at(2));
    TRY_ASSIGN(end, row.optional_integer_at(3));
    // A NULL bound stays unset, which differs from a bound of 0.
    if (start)
        record.range_start = non_negative(*start);
    if (end)
        record.range_end = non_negative(*end);
    std::int64_t bytes_done = 0;
    std::int64_t done = 0;
    TRY_ASSIGN(bytes_done, row.integer_at(4));
    TRY_ASSIGN(done, row.integer_at(5));
    record.bytes_done = non_negative(bytes_done);
    // Only 0 means unfinished; insert_segment_row writes 1 or 0.
    record.done = done != 0;
    return record;
}

#undef TRY_ASSIGN

// What can be read of a row that read_task_row refuses, for showing it as a
// failed task that the user can remove. No row without a text id: it could
// not be addressed again.
[[nodiscard]] std::optional<core::Task> unreadable_task(const Row& row) {
    auto id = row.text("id");
    if (!id)
        return std::nullopt;
    core::Task task;
    task.id = std::move(*id);
    // From here on a column that cannot be read falls back to an empty value, so one bad column
    // does not hide the good ones.
    task.source_url = row.text("source_url").value_or(std::string());
    task.page_url = row.optional_text("page_url").value_or(std::nullopt);
    task.provider = row.text("provider").value_or(std::string());
    task.title = row.optional_text("title").value_or(std::nullopt);
    core::cut_title(task.title);
    // Two fallbacks in a row: the first turns a failed read into an absent path, the second turns
    // an absent path into an empty string.
    task.output_path = row.optional_text("output_path").value_or(std::nullopt).value_or("");
    task.priority = row.integer("priority").value_or(0);
    task.created_at = row.integer("created_at").value_or(0);
    task.updated_at = row.integer("updated_at").value_or(0);
    // The stored status is not looked at, since it may be the very thing that could not be read.
    // Selection, plan, byte counts and completion time keep their defaults, which is why the flag
    // set below must stop this task from being written over the row.
    task.status = core::TaskStatus::failed;
    task.error = std::string(core::kUnreadableTaskText);
    task.unreadable = true;
    return task;
}

// A task read from a row that could not be read is never written back: the
// row stays as it is stored until the user removes it.
[[nodiscard]] Status<std::string> writable(const core::Task& task) {
    if (task.unreadable)
        return fail(std::string(core::kUnreadableTaskText));
    return {};
}

// Works inside the caller's transaction and leaves the commit to it.
[[nodiscard]] Status<std::string> insert_segment_row(Transaction& tx, const std::string& id,
                                                     const core::SegmentRecord& record) {
    auto done =
        tx.execute(kInsertSegment, {id, std::int64_t{record.idx}, record.url,
                                    clamped(record.range_start), clamped(record.range_end),
                                    clamped(record.bytes_done), std::int64_t{record.done ? 1 : 0}});
    if (!done)
        return fail(std::move(done.error()));
    return {};
}

}  // namespace

Status<std::string> SqliteTaskRepository::insert(const core::Task& task) {
    if (auto ok = writable(task); !ok)
        return ok;
    Params params = columns_after_id(task);
    // kInsertTask names the id first, unlike the updates, so it goes in front of the fifteen
    // values.
    params.insert(params.begin(), task.id);
    auto done = pool_.execute(kInsertTask, params);
    if (!done)
        return fail(std::move(done.error()));
    return {};
}

// An id without a row is a success holding nullopt; an error means that the query failed or the
// row could not be read.
Result<std::optional<core::Task>, std::string> SqliteTaskRepository::get(const std::string& id) {
    auto rows = pool_.query(kSelectTask, {id});
    if (!rows)
        return fail(std::move(rows.error()));
    if (rows->empty())
        return std::optional<core::Task>();
    auto task = read_task_row(rows->front());
    if (!task)
        return fail(std::move(task.error()));
    return std::optional<core::Task>(std::move(*task));
}

// One read transaction: each row read alone would pay for its own.
Result<std::vector<core::Task>, std::string> SqliteTaskRepository::get_many(
    const std::vector<std::string>& ids) {
    auto tx = pool_.begin();
    if (!tx)
        return fail(std::move(tx.error()));
    std::vector<core::Task> out;
    out.reserve(ids.size());
    // Tasks come in the order of ids. Unknown ids are skipped and a repeated id gives its task
    // twice, so a caller must match results by id, not by index. One unreadable row fails the
    // whole call.
    for (const auto& id : ids) {
        auto rows = tx->query(kSelectTask, {id});
        if (!rows)
            return fail(std::move(rows.error()));
        if (rows->empty())
            continue;
        auto task = read_task_row(rows->front());
        if (!task)
            return fail(std::move(task.error()));
        out.push_back(std::move(*task));
    }
    if (auto ended = tx->commit(); !ended)
        return fail(std::move(ended.error()));
    return out;
}

namespace {

// Every task row in list order. A row this version cannot read fails the
// whole list, or with `show_unreadable` is kept as the failed task that
// `unreadable_task` makes of it.
template <typename Pool>
Result<std::vector<core::Task>, std::string> read_tasks(Pool& pool, bool show_unreadable) {
    auto rows = pool.query(kSelectTasks);
    if (!rows)
        return fail(std::move(rows.error()));
    std::vector<core::Task> tasks;
    tasks.reserve(rows->size());
    for (const auto& row : *rows) {
        auto task = read_task_row(row);
        // Three outcomes: a good row is added, a bad one ends the list with its error, or it is
        // shown as failed. In the last case a row without a readable id is dropped, so the list
        // can be shorter than the table.
        if (task) {
            tasks.push_back(std::move(*task));
        } else if (!show_unreadable) {
            return fail(std::move(task.error()));
        } else if (auto shown = unreadable_task(row)) {
            tasks.push_back(std::move(*shown));
        }
    }
    return tasks;
}

}  // namespace

Result<std::vector<core::Task>, std::string> SqliteTaskRepository::list() {
    return read_tasks(pool_, false);
}

// Differs from list in surviving bad rows; check task.unreadable before acting on a task from
// here.
Result<std::vector<core::Task>, std::string> SqliteTaskRepository::list_all() {
    return read_tasks(pool_, true);
}

// Succeeds even if no row has this id, since the count of changed rows is not looked at.
Status<std::string> SqliteTaskRepository::update(const core::Task& task) {
    if (auto ok = writable(task); !ok)
        return ok;
    Params params = columns_after_id(task);
    params.emplace_back(task.id);
    auto done = pool_.execute(kUpdateTask, params);
    if (!done)
        return fail(std::move(done.error()));
    return {};
}

// False means that nothing was written, either because the status had moved on or because the id
// is gone; the two are not told apart.
Result<bool, std::string> SqliteTaskRepository::update_if_status(const core::Task& task,
                                                                 core::TaskStatus expected) {
    if (auto ok = writable(task); !ok)
        return fail(std::move(ok.error()));
    Params params = columns_after_id(task);
    // The order matters: the id fills the first placeholder after SET, the expected status the
    // second.
    params.emplace_back(task.id);
    params.emplace_back(std::string(core::task_status_word(expected)));
    auto changed = pool_.execute(kUpdateTaskIfStatus, params);
    if (!changed)
        return fail(std::move(changed.error()));
    return *changed > 0;
}

// Takes an id and skips the writable check, so tasks flagged unreadable can be removed too. An
// absent id is no error.
Status<std::string> SqliteTaskRepository::remove(const std::string& id) {
    auto done = pool_.execute(kDeleteTask, {id});
    if (!done)
        return fail(std::move(done.error()));
    return {};
}

// One transaction for the lot: a history of thousands is cleared in one
// write to the journal instead of one per task.
Status<std::string> SqliteTaskRepository::remove_many(const std::vector<std::string>& ids) {
    auto tx = pool_.begin();
    if (!tx)
        return fail(std::move(tx.error()));
    // The first failure returns before the commit, so either the whole lot is removed or nothing
    // is.
    for (const auto& id : ids) {
        if (auto done = tx->execute(kDeleteTask, {id}); !done)
            return fail(std::move(done.error()));
    }
    return tx->commit();
}

// Records come in rising idx. A task without segments and an unknown id both give an empty list.
Result<std::vector<core::SegmentRecord>, std::string> SqliteTaskRepository::segments(
    const std::string& id) {
    auto rows = pool_.query(kSelectSegments, {id});
    if (!rows)
        return fail(std::move(rows.error()));
    std::vector<core::SegmentRecord> records;
    records.reserve(rows->size());
    for (const auto& row : *rows) {
        auto record = read_segment_row(row);
        if (!record)
            return fail(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

Status<std::string> SqliteTaskRepository::replace_segments(
    const std::string& id, const std::vector<core::SegmentRecord>& records) {
    auto tx = pool_.begin();
    if (!tx)
        return fail(std::move(tx.error()));
    // Deleting and inserting in one transaction means a failure halfway keeps the old set, and
    // other connections see the old set or the new one, not a gap. An empty list of records just
    // clears the task's segments.
    auto deleted = tx->execute(kDeleteSegments, {id});
    if (!deleted)
        return fail(std::move(deleted.error()));
    for (const auto& record : records) {
        if (auto stored = insert_segment_row(*tx, id, record); !stored)
            return stored;
    }
    return tx->commit();
}

// Touches the one record with this idx and leaves the task's others alone, unlike
// replace_segments.
Status<std::string> SqliteTaskRepository::upsert_segment(const std::string& id,
                                                         const core::SegmentRecord& record) {
    auto tx = pool_.begin();
    if (!tx)
        return fail(std::move(tx.error()));
    if (auto stored = insert_segment_row(*tx, id, record); !stored)
        return stored;
    return tx->commit();
}

Result<std::vector<std::string>, std::string> SqliteTaskRepository::recover_interrupted() {
    // Run as a query because RETURNING hands back the changed ids. A row showing 900 bytes with
    // segments of 300 and 250 ends as paused with 550. The statement goes by status alone and
    // would pause a running job too, so call it before any job starts.
    auto rows = pool_.query(kRecover);
    if (!rows)
        return fail(std::move(rows.error()));
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) {
        auto id = row.text_at(0);
        if (!id)
            return fail(std::move(id.error()));
        ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace rurov::db
