#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::db {

namespace detail {
class RawConnection;
struct PoolState;
}  // namespace detail

using Blob = std::vector<std::uint8_t>;

// One SQL value: NULL, a 64-bit integer, a real, UTF-8 text or a blob. Used for
// bound parameters and for the columns of fetched rows.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// Positional parameters of a statement, bound in order to ?1, ?2, ...
using Params = std::vector<Value>;

// One fetched row: owns its values and shares the column names of its query.
// Typed reads fail with a decode error text when the column is missing or its
// stored value is of another kind; they never convert between kinds.
class Row {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] const Value& at(std::size_t index) const { return values_.at(index); }

    // Columns by position (0-based).
    [[nodiscard]] Result<std::string, std::string> text_at(std::size_t index) const;
    [[nodiscard]] Result<std::optional<std::string>, std::string> optional_text_at(
        std::size_t index) const;
    [[nodiscard]] Result<std::int64_t, std::string> integer_at(std::size_t index) const;
    [[nodiscard]] Result<std::optional<std::int64_t>, std::string> optional_integer_at(
        std::size_t index) const;

    // Columns by their result name.
    [[nodiscard]] Result<std::string, std::string> text(std::string_view name) const;
    [[nodiscard]] Result<std::optional<std::string>, std::string> optional_text(
        std::string_view name) const;
    [[nodiscard]] Result<std::int64_t, std::string> integer(std::string_view name) const;
    [[nodiscard]] Result<std::optional<std::int64_t>, std::string> optional_integer(
        std::string_view name) const;
    [[nodiscard]] Result<Blob, std::string> blob(std::string_view name) const;

  private:
    [[nodiscard]] Result<std::size_t, std::string> index_of(std::string_view name) const;

    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

// Limits of the connection pool and settings of each connection. The defaults
// are the program's; tests shorten the time-outs.
struct PoolOptions {
    std::size_t max_connections = 4;
    // Waiting longer than this for a free connection fails the operation.
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    // An idle connection is closed after this long unused.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    // A connection older than this is closed instead of being lent again.
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
    // How long a statement waits for a database locked by another connection.
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(300);
    // Prepared statements kept per connection (least recently used dropped).
    std::size_t statement_cache_capacity = 100;
};

class Transaction;

// A connection lent by the pool to one caller; it goes back to the pool when
// this object is destroyed. Use it from one thread at a time. A transaction
// left open on it is rolled back when it is returned.
class Connection {
  public:
    Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::RawConnection> raw);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement (prepared once per connection and cached) and
    // returns the number of rows it changed.
    [[nodiscard]] Result<std::uint64_t, std::string> execute(std::string_view sql,
                                                             const Params& params = {});
    // Runs one statement and fetches all its rows (also the rows of RETURNING).
    [[nodiscard]] Result<std::vector<Row>, std::string> query(std::string_view sql,
                                                              const Params& params = {});
    // Runs a text of several statements without parameters; not cached.
    [[nodiscard]] Status<std::string> execute_batch(std::string_view sql);
    // Starts a transaction ("BEGIN") that owns this connection until it ends.
    [[nodiscard]] Result<Transaction, std::string> begin() &&;

    // Prepared statements kept on this connection, for tests and diagnostics.
    [[nodiscard]] std::size_t cached_statements() const;

  private:
    friend class Transaction;
    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<detail::RawConnection> raw_;
};

// A transaction on one borrowed connection: "COMMIT" by commit(); dropping it
// uncommitted runs "ROLLBACK". The connection returns to the pool either way.
class Transaction {
  public:
    explicit Transaction(Connection connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    [[nodiscard]] Result<std::uint64_t, std::string> execute(std::string_view sql,
                                                             const Params& params = {});
    [[nodiscard]] Result<std::vector<Row>, std::string> query(std::string_view sql,
                                                              const Params& params = {});
    [[nodiscard]] Status<std::string> execute_batch(std::string_view sql);
    // Commits; on failure the transaction is rolled back and the text returned.
    [[nodiscard]] Status<std::string> commit();

  private:
    Connection connection_;
    bool open_ = true;
};

// The refusal of a caller that waited acquire_timeout for a connection.
inline constexpr std::string_view kTextPoolBusy =
    "база данных занята: соединение не освободилось вовремя";

// The shared handle to the connection pool: cheap to copy, safe to use from
// any number of threads at once. Every call blocks its thread (never call it
// on the UI thread). The pool and its connections live until the last copy
// and the last lent connection are gone.
//
// At most max_connections are open; a caller waits for a free one in arrival
// order, up to acquire_timeout, and then fails with kTextPoolBusy.
// Connections are opened on demand and closed by a background thread when
// idle or too old.
class DatabasePool {
  public:
    explicit DatabasePool(std::shared_ptr<detail::PoolState> state);

    // Borrows a connection (opening one when none is idle and the limit
    // allows it); a connection is checked for health before it is handed out.
    [[nodiscard]] Result<Connection, std::string> acquire();
    // One statement on a connection borrowed for that statement alone.
    [[nodiscard]] Result<std::uint64_t, std::string> execute(std::string_view sql,
                                                             const Params& params = {});
    [[nodiscard]] Result<std::vector<Row>, std::string> query(std::string_view sql,
                                                              const Params& params = {});
    // Borrows a connection and begins a transaction on it.
    [[nodiscard]] Result<Transaction, std::string> begin();

    // Connections currently open (idle, lent or being opened), for tests and
    // diagnostics.
    [[nodiscard]] std::size_t open_connections() const;
    [[nodiscard]] const std::filesystem::path& path() const;

  private:
    std::shared_ptr<detail::PoolState> state_;
};

// Opens (creating when missing) the database file at `path`: creates its
// folder privately, opens one connection to check the file, and brings the
// schema up to date with the embedded migrations. The error is a text for
// the user: the system's, SQLite's or the migration's message.
[[nodiscard]] Result<DatabasePool, std::string> open_database(const std::filesystem::path& path,
                                                              const PoolOptions& options = {});

}  // namespace rurov::db
