#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/db/pool.hpp"

namespace rurov::db::detail {

struct DatabaseCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Our Russian words for the connection's last error, followed by
// " (код SQLite N)" with its extended code; SQLite's own message is English
// and stays out.
[[nodiscard]] std::string database_error(sqlite3* db);
[[nodiscard]] std::string database_error(int code);

// Prepared statements of one connection keyed by their exact text, least
// recently used dropped beyond the capacity.
class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

    // The cached statement for `sql`, or nullptr.
    [[nodiscard]] sqlite3_stmt* find(const std::string& sql);
    // Takes ownership of a freshly prepared statement and returns it.
    sqlite3_stmt* insert(const std::string& sql, StatementHandle stmt);
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    void clear();

  private:
    struct Entry {
        std::string sql;
        StatementHandle stmt;
    };
    std::size_t capacity_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// One open SQLite connection with its statement cache. Not thread-safe: the
// pool lends it to one caller at a time.
class RawConnection {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens the file read-write (creating it), sets the busy time-out and the
    // pragmas journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL.
    [[nodiscard]] static Result<std::unique_ptr<RawConnection>, std::string> open(
        const std::filesystem::path& path, const PoolOptions& options);

    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] Result<std::uint64_t, std::string> execute(std::string_view sql,
                                                             const Params& params);
    [[nodiscard]] Result<std::vector<Row>, std::string> query(std::string_view sql,
                                                              const Params& params);
    [[nodiscard]] Status<std::string> execute_batch(std::string_view sql);

    // True when no transaction is open on the connection.
    [[nodiscard]] bool in_autocommit() const;
    // A cheap round trip through SQLite.
    [[nodiscard]] bool healthy();
    [[nodiscard]] std::size_t cached_statements() const { return cache_.size(); }

    [[nodiscard]] Clock::time_point created_at() const { return created_at_; }
    Clock::time_point idle_since;

  private:
    RawConnection(DatabaseHandle db, std::size_t cache_capacity);

    [[nodiscard]] Result<sqlite3_stmt*, std::string> prepare(std::string_view sql);
    // Binds, steps to the end and collects rows when `rows` is given.
    [[nodiscard]] Status<std::string> run(std::string_view sql, const Params& params,
                                          std::vector<Row>* rows);

    DatabaseHandle db_;
    StatementCache cache_;  // declared after db_: finalized before the close
    Clock::time_point created_at_;
};

}  // namespace rurov::db::detail
