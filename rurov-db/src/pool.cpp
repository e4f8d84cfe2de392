#include "rurov/db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "migrate.hpp"
#include "private_files.hpp"
#include "raw_connection.hpp"

namespace rurov::db {

namespace detail {

// The pool proper. Lent connections keep it alive through their shared
// handle, so a connection can always be given back.
//
// Hand-out is first come, first served: every caller takes a ticket and only
// the oldest waiting ticket may take an idle connection or open a new one.
// A background thread closes connections that sat idle too long or have
// grown too old; it stops when the state is destroyed.
struct PoolState {
    using Clock = RawConnection::Clock;

    PoolState(std::filesystem::path p, PoolOptions o) : path(std::move(p)), options(o) {
        reaper = std::jthread([this](std::stop_token stop) { reap(stop); });
    }

    ~PoolState() {
        reaper.request_stop();
        reaper.join();
    }

    PoolState(const PoolState&) = delete;
    PoolState& operator=(const PoolState&) = delete;

    [[nodiscard]] bool expired(const RawConnection& c, Clock::time_point now) const {
        return now - c.created_at() >= options.max_lifetime;
    }

    // Called with the lock held by the oldest waiter once it may proceed.
    // Returns an idle connection, or nullptr with a slot reserved for a new one.
    std::unique_ptr<RawConnection> take_idle_or_reserve() {
        if (!idle.empty()) {
            auto c = std::move(idle.back());  // the most recently used: its cache is warm
            idle.pop_back();
            return c;
        }
        ++open_count;
        return nullptr;
    }

    [[nodiscard]] bool can_serve() const {
        return !idle.empty() || open_count < options.max_connections;
    }

    Result<std::unique_ptr<RawConnection>, std::string> acquire() {
        std::unique_lock lock(mutex);
        const std::uint64_t ticket = next_ticket++;
        waiters.push_back(ticket);
        const auto deadline = Clock::now() + options.acquire_timeout;
        auto my_turn = [&] { return waiters.front() == ticket && can_serve(); };
        if (!available.wait_until(lock, deadline, my_turn)) {
            waiters.erase(std::find(waiters.begin(), waiters.end(), ticket));
            available.notify_all();
            return fail(std::string(kTextPoolBusy));
        }
        waiters.pop_front();
        auto connection = take_idle_or_reserve();
        available.notify_all();  // the next waiter may be served as well
        lock.unlock();

        if (connection) {
            // A connection past its lifetime or failing the health check is
            // replaced in its own slot by a fresh one.
            if (!expired(*connection, Clock::now()) && connection->healthy())
                return connection;
            connection.reset();
        }
        auto opened = RawConnection::open(path, options);
        if (!opened) {
            lock.lock();
            --open_count;
            available.notify_all();
            return fail(std::move(opened.error()));
        }
        return std::move(*opened);
    }

    void release(std::unique_ptr<RawConnection> connection) noexcept {
        bool keep = true;
        if (!connection->in_autocommit()) {
            // Abandoned inside a transaction: undo it, or drop the connection
            // when even that fails.
            keep = connection->execute_batch("ROLLBACK").has_value() && connection->in_autocommit();
        }
        const auto now = Clock::now();
        if (expired(*connection, now))
            keep = false;
        std::unique_lock lock(mutex);
        if (keep) {
            connection->idle_since = now;
            // The reaper is woken only when this connection falls due before
            // the moment it already sleeps until: a connection lent and given
            // back again and again (a download storing its progress) would
            // otherwise wake it every time.
            const auto due = std::min(now + options.idle_timeout,
                                      connection->created_at() + options.max_lifetime);
            idle.push_back(std::move(connection));
            if (due < reaper_until) {
                ++idle_generation;
                reaper_wake.notify_all();
            }
        } else {
            --open_count;
        }
        available.notify_all();
        lock.unlock();
        connection.reset();  // closes outside the lock when not kept
    }

    void reap(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            std::vector<std::unique_ptr<RawConnection>> closing;
            auto next = Clock::time_point::max();
            for (auto it = idle.begin(); it != idle.end();) {
                const auto idle_deadline = (*it)->idle_since + options.idle_timeout;
                const auto life_deadline = (*it)->created_at() + options.max_lifetime;
                if (now >= idle_deadline || now >= life_deadline) {
                    closing.push_back(std::move(*it));
                    it = idle.erase(it);
                    --open_count;
                } else {
                    next = std::min({next, idle_deadline, life_deadline});
                    ++it;
                }
            }
            if (!closing.empty()) {
                available.notify_all();
                lock.unlock();
                closing.clear();
                lock.lock();
                continue;
            }
            // Sleep until the earliest deadline, a newly idle connection, or
            // the stop request.
            const std::uint64_t seen = idle_generation;
            auto changed = [&] { return idle_generation != seen; };
            reaper_until = next;
            if (next == Clock::time_point::max()) {
                reaper_wake.wait(lock, stop, changed);
            } else {
                reaper_wake.wait_until(lock, stop, next, changed);
            }
            reaper_until = Clock::time_point::min();
        }
    }

    const std::filesystem::path path;
    const PoolOptions options;

    std::mutex mutex;
    std::condition_variable available;        // a connection or slot may be free
    std::condition_variable_any reaper_wake;  // something became idle
    std::deque<std::unique_ptr<RawConnection>> idle;
    std::size_t open_count = 0;  // idle + lent + being opened
    std::deque<std::uint64_t> waiters;
    std::uint64_t next_ticket = 0;
    std::uint64_t idle_generation = 0;  // bumped to wake the reaper
    // When the sleeping reaper wakes by itself (max: not before it is woken;
    // min: it is not asleep and looks at every idle connection anyway).
    Clock::time_point reaper_until = Clock::time_point::min();

    std::jthread reaper;
};

}  // namespace detail

// ---- Row ----

namespace {

[[nodiscard]] const char* kind_name(const Value& value) {
    switch (value.index()) {
        case 0:
            return "NULL";
        case 1:
            return "INTEGER";
        case 2:
            return "REAL";
        case 3:
            return "TEXT";
        default:
            return "BLOB";
    }
}

[[nodiscard]] std::string mismatch(std::string_view column, const char* expected,
                                   const Value& found) {
    return "error occurred while decoding column " + std::string(column) +
           ": mismatched types; expected " + expected + ", found " + kind_name(found);
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

Result<std::size_t, std::string> Row::index_of(std::string_view name) const {
    if (names_) {
        for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
            if ((*names_)[i] == name)
                return i;
        }
    }
    return fail("no column found for name: " + std::string(name));
}

namespace {

[[nodiscard]] Result<std::size_t, std::string> check_index(std::size_t index, std::size_t size) {
    if (index >= size) {
        return fail("column index out of bounds: the len is " + std::to_string(size) +
                    ", but the index is " + std::to_string(index));
    }
    return index;
}

[[nodiscard]] std::string column_label(std::size_t index) {
    return std::to_string(index);
}

[[nodiscard]] Result<std::string, std::string> as_text(const Value& v, std::string_view column) {
    if (const auto* text = std::get_if<std::string>(&v))
        return *text;
    return fail(mismatch(column, "TEXT", v));
}

[[nodiscard]] Result<std::optional<std::string>, std::string> as_optional_text(
    const Value& v, std::string_view column) {
    if (std::holds_alternative<std::monostate>(v))
        return std::optional<std::string>();
    if (const auto* text = std::get_if<std::string>(&v))
        return std::optional<std::string>(*text);
    return fail(mismatch(column, "TEXT", v));
}

[[nodiscard]] Result<std::int64_t, std::string> as_integer(const Value& v,
                                                           std::string_view column) {
    if (const auto* n = std::get_if<std::int64_t>(&v))
        return *n;
    return fail(mismatch(column, "INTEGER", v));
}

[[nodiscard]] Result<std::optional<std::int64_t>, std::string> as_optional_integer(
    const Value& v, std::string_view column) {
    if (std::holds_alternative<std::monostate>(v))
        return std::optional<std::int64_t>();
    if (const auto* n = std::get_if<std::int64_t>(&v))
        return std::optional<std::int64_t>(*n);
    return fail(mismatch(column, "INTEGER", v));
}

[[nodiscard]] Result<Blob, std::string> as_blob(const Value& v, std::string_view column) {
    if (const auto* b = std::get_if<Blob>(&v))
        return *b;
    return fail(mismatch(column, "BLOB", v));
}

}  // namespace

#define ROW_READ_AT(reader)                      \
    auto i = check_index(index, values_.size()); \
    if (!i)                                      \
        return fail(std::move(i.error()));       \
    return reader(values_[*i], column_label(*i))

#define ROW_READ_NAMED(reader)             \
    auto i = index_of(name);               \
    if (!i)                                \
        return fail(std::move(i.error())); \
    return reader(values_[*i], name)

Result<std::string, std::string> Row::text_at(std::size_t index) const {
    ROW_READ_AT(as_text);
}

Result<std::optional<std::string>, std::string> Row::optional_text_at(std::size_t index) const {
    ROW_READ_AT(as_optional_text);
}

Result<std::int64_t, std::string> Row::integer_at(std::size_t index) const {
    ROW_READ_AT(as_integer);
}

Result<std::optional<std::int64_t>, std::string> Row::optional_integer_at(std::size_t index) const {
    ROW_READ_AT(as_optional_integer);
}

Result<std::string, std::string> Row::text(std::string_view name) const {
    ROW_READ_NAMED(as_text);
}

Result<std::optional<std::string>, std::string> Row::optional_text(std::string_view name) const {
    ROW_READ_NAMED(as_optional_text);
}

Result<std::int64_t, std::string> Row::integer(std::string_view name) const {
    ROW_READ_NAMED(as_integer);
}

Result<std::optional<std::int64_t>, std::string> Row::optional_integer(
    std::string_view name) const {
    ROW_READ_NAMED(as_optional_integer);
}

Result<Blob, std::string> Row::blob(std::string_view name) const {
    ROW_READ_NAMED(as_blob);
}

#undef ROW_READ_AT
#undef ROW_READ_NAMED

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::PoolState> pool,
                       std::unique_ptr<detail::RawConnection> raw)
    : pool_(std::move(pool)), raw_(std::move(raw)) {}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (raw_)
            pool_->release(std::move(raw_));
        pool_ = std::move(other.pool_);
        raw_ = std::move(other.raw_);
    }
    return *this;
}

Connection::~Connection() {
    if (raw_)
        pool_->release(std::move(raw_));
}

Result<std::uint64_t, std::string> Connection::execute(std::string_view sql, const Params& params) {
    return raw_->execute(sql, params);
}

Result<std::vector<Row>, std::string> Connection::query(std::string_view sql,
                                                        const Params& params) {
    return raw_->query(sql, params);
}

Status<std::string> Connection::execute_batch(std::string_view sql) {
    return raw_->execute_batch(sql);
}

std::size_t Connection::cached_statements() const {
    return raw_->cached_statements();
}

Result<Transaction, std::string> Connection::begin() && {
    // Through the statement cache: a short transaction repeated often (a
    // download storing its progress) is not parsed anew every time.
    if (auto status = raw_->execute("BEGIN", {}); !status)
        return fail(std::move(status.error()));
    return Transaction(std::move(*this));
}

// ---- Transaction ----

Transaction::Transaction(Connection connection) : connection_(std::move(connection)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)), open_(std::exchange(other.open_, false)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        if (open_ && connection_.raw_)
            (void)connection_.raw_->execute_batch("ROLLBACK");
        connection_ = std::move(other.connection_);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

Transaction::~Transaction() {
    // The connection's release also rolls back an open transaction; doing it
    // here keeps the intent visible.
    if (open_ && connection_.raw_)
        (void)connection_.raw_->execute_batch("ROLLBACK");
}

Result<std::uint64_t, std::string> Transaction::execute(std::string_view sql,
                                                        const Params& params) {
    return connection_.execute(sql, params);
}

Result<std::vector<Row>, std::string> Transaction::query(std::string_view sql,
                                                         const Params& params) {
    return connection_.query(sql, params);
}

Status<std::string> Transaction::execute_batch(std::string_view sql) {
    return connection_.execute_batch(sql);
}

Status<std::string> Transaction::commit() {
    auto done = connection_.raw_->execute("COMMIT", {});
    open_ = false;
    if (done)
        return {};
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it.
    if (!connection_.raw_->in_autocommit())
        (void)connection_.raw_->execute_batch("ROLLBACK");
    return fail(std::move(done.error()));
}

// ---- DatabasePool ----

DatabasePool::DatabasePool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

Result<Connection, std::string> DatabasePool::acquire() {
    auto raw = state_->acquire();
    if (!raw)
        return fail(std::move(raw.error()));
    return Connection(state_, std::move(*raw));
}

Result<std::uint64_t, std::string> DatabasePool::execute(std::string_view sql,
                                                         const Params& params) {
    auto connection = acquire();
    if (!connection)
        return fail(std::move(connection.error()));
    return connection->execute(sql, params);
}

Result<std::vector<Row>, std::string> DatabasePool::query(std::string_view sql,
                                                          const Params& params) {
    auto connection = acquire();
    if (!connection)
        return fail(std::move(connection.error()));
    return connection->query(sql, params);
}

Result<Transaction, std::string> DatabasePool::begin() {
    auto connection = acquire();
    if (!connection)
        return fail(std::move(connection.error()));
    return std::move(*connection).begin();
}

std::size_t DatabasePool::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_count;
}

const std::filesystem::path& DatabasePool::path() const {
    return state_->path;
}

// ---- open_database ----

Result<DatabasePool, std::string> open_database(const std::filesystem::path& path,
                                                const PoolOptions& options) {
    if (path.has_parent_path()) {
        if (auto created = detail::create_private_folders(path.parent_path()); !created) {
            return fail(std::move(created.error()));
        }
    }
    detail::prepare_private_file(path);

    DatabasePool pool(std::make_shared<detail::PoolState>(path, options));
    {
        auto first = pool.acquire();
        if (!first)
            return fail(std::move(first.error()));
    }
    if (auto migrated = detail::run_migrations(pool); !migrated)
        return fail(std::move(migrated.error()));
    return pool;
}

}  // namespace rurov::db
