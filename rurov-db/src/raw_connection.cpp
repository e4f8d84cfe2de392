/*
 * Wraps one SQLite connection: opens and configures it, runs SQL with bound values, and words
 * SQLite's result codes in Russian. Execute and query both go through run, which gets a compiled
 * statement from prepare, binds the parameters, steps to the end and copies out rows if asked.
 * Prepare looks in the statement cache first and hands new statements to it, so its callers only
 * borrow the pointer. Batches bypass this path and go straight to sqlite3_exec. Bind and step
 * failures are read from the connection's last error, so that message has to be built before
 * another call on the connection.
 */
#include "raw_connection.hpp"

#include <climits>
#include <string>
#include <utility>

namespace rurov::db::detail {

namespace {

// Our words for SQLite's primary result code (its own are English).
std::string_view code_text(int code) {
    // The low byte of an extended code is its primary code: 266 & 0xff is 10, SQLITE_IOERR, so all
    // variants share one text.
    switch (code & 0xff) {
        case SQLITE_FULL:
            return "на диске не осталось места";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "файл базы данных повреждён или это не база данных";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "база данных занята";
        case SQLITE_READONLY:
            return "база данных доступна только для чтения";
        case SQLITE_IOERR:
            return "ошибка ввода-вывода: диск не смог прочитать или записать данные";
        case SQLITE_CANTOPEN:
            return "не удалось открыть файл базы данных";
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "нет прав на доступ к базе данных";
        case SQLITE_NOMEM:
            return "не хватает памяти";
        case SQLITE_CONSTRAINT:
            return "запись нарушает ограничение базы данных";
        case SQLITE_INTERRUPT:
            return "операция прервана";
        default:
            return "ошибка запроса к базе данных";
    }
}

}  // namespace

std::string database_error(int code) {
    return std::string(code_text(code)) + " (код SQLite " + std::to_string(code) + ")";
}

std::string database_error(sqlite3* db) {
    if (db == nullptr)
        return database_error(SQLITE_NOMEM);
    return database_error(sqlite3_extended_errcode(db));
}

sqlite3_stmt* StatementCache::find(const std::string& sql) {
    auto it = index_.find(std::string_view(sql));
    if (it == index_.end())
        return nullptr;
    // Splicing relinks the node without copying it, so the iterator and the string_view key in
    // index_ stay valid while the entry becomes the most recent.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->stmt.get();
}

// Expects a text that find has just missed: for a duplicate, emplace would keep the old index
// entry. With capacity 0 the handle finalizes the statement on return and the caller gets nullptr.
sqlite3_stmt* StatementCache::insert(const std::string& sql, StatementHandle stmt) {
    if (capacity_ == 0)
        return nullptr;
    // Evicts from the back, the least recently used end. The index entry goes first because its
    // key is a view into the string that pop_back destroys.
    while (entries_.size() >= capacity_) {
        index_.erase(std::string_view(entries_.back().sql));
        entries_.pop_back();
    }
    entries_.push_front(Entry{sql, std::move(stmt)});
    // The key must view the string inside the list node, not the argument, which may die before
    // the entry does.
    index_.emplace(std::string_view(entries_.front().sql), entries_.begin());
    return entries_.front().stmt.get();
}

void StatementCache::clear() {
    index_.clear();
    entries_.clear();
}

namespace {

// Resets a statement when a run ends, however it ends, so that it holds no
// read snapshot and keeps no bound text alive while it sits in the cache.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        // A reset keeps the bindings, hence the second call. Its result is ignored because
        // sqlite3_reset only repeats the error of the last step, which run has already turned into
        // a message.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

[[nodiscard]] bool only_space(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

[[nodiscard]] int bind_value(sqlite3_stmt* stmt, int position, const Value& value) {
    struct Binder {
        sqlite3_stmt* stmt;
        int position;
        int operator()(std::monostate) const { return sqlite3_bind_null(stmt, position); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, position, v); }
        int operator()(double v) const { return sqlite3_bind_double(stmt, position, v); }
        int operator()(const std::string& v) const {
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the parameters need
            // not outlive it.
            return sqlite3_bind_text64(stmt, position, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        }
        int operator()(const Blob& v) const {
            // A null data pointer would bind SQL NULL, and an empty Blob may have one; the
            // zero-length blob keeps empty distinct from NULL.
            if (v.empty())
                return sqlite3_bind_zeroblob(stmt, position, 0);
            return sqlite3_bind_blob64(stmt, position, v.data(), v.size(), SQLITE_TRANSIENT);
        }
    };
    return std::visit(Binder{stmt, position}, value);
}

[[nodiscard]] Value column_value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return std::int64_t{sqlite3_column_int64(stmt, column)};
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, column);
        case SQLITE_TEXT: {
            // The text is fetched before its size, because the fetch may convert the value and
            // change the byte count. Building from pointer and size also keeps embedded zero
            // bytes.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            return text == nullptr ? std::string() : std::string(text, size);
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            return data == nullptr ? Blob() : Blob(data, data + size);
        }
        default:
            return std::monostate{};
    }
}

}  // namespace

RawConnection::RawConnection(DatabaseHandle db, std::size_t cache_capacity)
    : idle_since(Clock::now()),
      db_(std::move(db)),
      cache_(cache_capacity),
      created_at_(Clock::now()) {}

RawConnection::~RawConnection() = default;

Result<std::unique_ptr<RawConnection>, std::string> RawConnection::open(
    const std::filesystem::path& path, const PoolOptions& options) {
    sqlite3* raw = nullptr;
    // The connection is only ever used by one thread at a time (the pool
    // lends it exclusively), so SQLite's own per-connection mutex is not
    // needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before rc is looked at, because a failed open usually still yields a handle that must
    // be closed.
    DatabaseHandle db(raw);
    if (rc != SQLITE_OK) {
        if (!db)
            return fail(database_error(rc));
        return fail(database_error(db.get()));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    const auto busy_ms = options.busy_timeout.count();
    // Clamped because SQLite takes an int: 3000000000 becomes 2147483647 instead of wrapping to a
    // negative number, which would turn waiting off.
    if (sqlite3_busy_timeout(db.get(), busy_ms > INT_MAX ? INT_MAX : static_cast<int>(busy_ms)) !=
        SQLITE_OK) {
        return fail(database_error(db.get()));
    }
    std::unique_ptr<RawConnection> connection(
        new RawConnection(std::move(db), options.statement_cache_capacity));
    // Run through the ordinary statement path so that SQLite's first read of
    // the file (and so "file is not a database") surfaces here.
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
        // foreign_keys and synchronous belong to the connection rather than the file, so they are
        // set at each open. An error destroys the new connection, which closes the database.
        if (auto status = connection->execute_batch(pragma); !status)
            return fail(std::move(status.error()));
    }
    return connection;
}

// Asks SQLite instead of tracking BEGIN and COMMIT, since some errors, such as a full disk, can
// roll a transaction back on their own.
bool RawConnection::in_autocommit() const {
    return sqlite3_get_autocommit(db_.get()) != 0;
}

bool RawConnection::healthy() {
    // Stepped to its end without making rows: checked before every lending.
    return run("SELECT 1", {}, nullptr).has_value();
}

// The returned pointer belongs to the cache and lasts until its entry is evicted, so it has to be
// used before another statement is prepared.
Result<sqlite3_stmt*, std::string> RawConnection::prepare(std::string_view sql) {
    std::string key(sql);
    if (sqlite3_stmt* cached = cache_.find(key))
        return cached;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK)
        return fail(database_error(db_.get()));
    // SQLite reports success with no statement when the text holds only spaces or comments.
    if (!stmt)
        return fail(std::string("the statement text is empty"));
    // The tail starts after the first statement. "SELECT 1; " leaves one space and passes; "SELECT
    // 1; SELECT 2" leaves " SELECT 2" and fails, as does a trailing comment.
    if (tail != nullptr && !only_space(std::string_view(tail, sql.data() + sql.size() - tail))) {
        return fail(std::string("the statement text holds more than one statement"));
    }
    if (sqlite3_stmt* kept = cache_.insert(key, std::move(stmt)))
        return kept;
    // A cache of capacity 0: nothing can be kept. Not a configuration the
    // program uses.
    return fail(std::string("the statement cache has no room"));
}

Status<std::string> RawConnection::run(std::string_view sql, const Params& params,
                                       std::vector<Row>* rows) {
    auto prepared = prepare(sql);
    if (!prepared)
        return fail(std::move(prepared.error()));
    sqlite3_stmt* stmt = *prepared;
    ResetOnExit reset{stmt};

    // This is the highest parameter number, so ?1 used twice counts once. The check matters
    // because SQLite reads an unbound parameter as NULL without an error.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != params.size()) {
        return fail("the statement takes " + std::to_string(expected) + " parameters but " +
                    std::to_string(params.size()) + " were given");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bind_value(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK)
            return fail(database_error(db_.get()));
    }

    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return fail(database_error(db_.get()));
        if (rows == nullptr)
            continue;
        // Read after the step, which may have recompiled the statement after a schema change and
        // altered its columns.
        const int count = sqlite3_column_count(stmt);
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            names->reserve(static_cast<std::size_t>(count));
            for (int c = 0; c < count; ++c) {
                const char* name = sqlite3_column_name(stmt, c);
                names->emplace_back(name == nullptr ? "" : name);
            }
        }
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int c = 0; c < count; ++c)
            values.push_back(column_value(stmt, c));
        rows->emplace_back(names, std::move(values));
    }
}

Result<std::uint64_t, std::string> RawConnection::execute(std::string_view sql,
                                                          const Params& params) {
    if (auto status = run(sql, params, nullptr); !status)
        return fail(std::move(status.error()));
    // SQLite updates this count only for INSERT, UPDATE and DELETE; after other statements it
    // still holds the figure from the last one of those.
    return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
}

Result<std::vector<Row>, std::string> RawConnection::query(std::string_view sql,
                                                           const Params& params) {
    std::vector<Row> rows;
    if (auto status = run(sql, params, &rows); !status)
        return fail(std::move(status.error()));
    return rows;
}

// Runs the statements in order and stops at the first failure; the effects of earlier ones stay
// unless a transaction is open around them. Rows are discarded, as no callback is given.
Status<std::string> RawConnection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated text.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return fail(database_error(rc));
    }
    return {};
}

}  // namespace rurov::db::detail
