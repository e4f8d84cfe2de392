/*
 * Creates and upgrades the database schema from SQL text embedded in the program. Control starts
 * in run_migrations(), which makes sure the schema_migrations table exists, turns away files it
 * must not touch, and then walks the embedded list in order. A version without a row goes to
 * apply(), which runs its SQL and records it in one transaction; a version with a row only has its
 * stored checksum compared. The first failure ends the run with a text for the user, while
 * versions committed before it stay in place.
 */
#include "rurov/db/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "migrate.hpp"

namespace rurov::db {

namespace {

// Version 1 "init". Every byte counts for the checksum (comments and white
// space included): never edit this text; add a new migration instead.
constexpr std::string_view kInitSql = R"sql(-- RUROV: начальная схема.
CREATE TABLE settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- Задачи загрузки (используются менеджером загрузок с фазы 5).
CREATE TABLE tasks (
    id             TEXT PRIMARY KEY,
    source_url     TEXT NOT NULL,
    page_url       TEXT,
    provider       TEXT NOT NULL,
    title          TEXT,
    selection_json TEXT NOT NULL,
    plan_json      TEXT,
    status         TEXT NOT NULL,
    output_path    TEXT,
    bytes_done     INTEGER NOT NULL DEFAULT 0,
    bytes_total    INTEGER,
    error_json     TEXT,
    priority       INTEGER NOT NULL DEFAULT 0,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    completed_at   INTEGER
);

CREATE INDEX idx_tasks_status ON tasks(status);
CREATE INDEX idx_tasks_completed_at ON tasks(completed_at);

-- Сегменты/диапазоны задачи — для докачки после паузы или перезапуска.
CREATE TABLE segments (
    task_id     TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    idx         INTEGER NOT NULL,
    url         TEXT NOT NULL,
    range_start INTEGER,
    range_end   INTEGER,
    bytes_done  INTEGER NOT NULL DEFAULT 0,
    done        INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (task_id, idx)
);
)sql";

// Hashes the bytes exactly as given, without normalising line ends or white space. SHA-384 gives
// 384 / 8 = 48 bytes, so any other reported size counts as a failure, as does a return value other
// than 1.
[[nodiscard]] std::array<std::uint8_t, 48> sha384(std::string_view text) {
    std::array<std::uint8_t, 48> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 ||
        size != digest.size()) {
        // Only a broken crypto library gets here; the program cannot check
        // its schema without it.
        std::abort();
    }
    return digest;
}

}  // namespace

std::span<const Migration> embedded_migrations() {
    // Static, so the checksums are computed once, on the first call, and the returned span stays
    // valid afterwards. run_migrations() applies entries in array order, so a new one goes at the
    // end with a higher version.
    static const std::array<Migration, 1> migrations{
        Migration{1, "init", kInitSql, sha384(kInitSql)},
    };
    return migrations;
}

namespace detail {

namespace {

[[nodiscard]] std::string bookkeeping_error(std::string_view cause) {
    return "не удалось прочитать версию схемы базы данных: " + std::string(cause);
}

[[nodiscard]] std::string migration_error(std::int64_t version, std::string_view cause) {
    return "не удалось обновить схему базы данных до версии " + std::to_string(version) + ": " +
           std::string(cause);
}

// Every early return before the commit destroys `tx`, which rolls back. A version's schema changes
// and its row therefore appear together or not at all, and a failed version can be tried again at
// the next start.
[[nodiscard]] Status<std::string> apply(DatabasePool& pool, const Migration& migration) {
    const auto started = std::chrono::steady_clock::now();
    auto tx = pool.begin();
    if (!tx)
        return fail(migration_error(migration.version, tx.error()));
    if (auto ran = tx->execute_batch(migration.sql); !ran) {
        return fail(migration_error(migration.version, ran.error()));
    }
    // Value holds owned types, hence the copies into std::string and Blob. The -1 stands for a
    // duration not yet known, since the commit is still to come.
    auto inserted = tx->execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?1, ?2, TRUE, ?3, -1)",
        {migration.version, std::string(migration.description),
         Blob(migration.checksum.begin(), migration.checksum.end())});
    if (!inserted)
        return fail(migration_error(migration.version, inserted.error()));
    if (auto committed = tx->commit(); !committed) {
        return fail(migration_error(migration.version, committed.error()));
    }
    // Measured after the commit so that its cost is included; stored in nanoseconds. If the update
    // below fails, the migration is already committed and the next start finds its row.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    auto timed = pool.execute("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2",
                              {static_cast<std::int64_t>(elapsed.count()), migration.version});
    if (!timed)
        return fail(migration_error(migration.version, timed.error()));
    return {};
}

}  // namespace

Status<std::string> run_migrations(DatabasePool& pool) {
    auto created = pool.execute(
        "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BLOB NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ")");
    if (!created)
        return fail(bookkeeping_error(created.error()));

    // apply() writes only TRUE, inside the migration's own transaction, so a FALSE row is a state
    // it does not produce. The lowest such version is reported and nothing further runs.
    auto partial = pool.query(
        "SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
    if (!partial)
        return fail(bookkeeping_error(partial.error()));
    if (!partial->empty()) {
        auto version = partial->front().integer_at(0);
        if (!version)
            return fail(bookkeeping_error(version.error()));
        const auto v = std::to_string(*version);
        return fail("обновление схемы базы данных до версии " + v +
                    " не доделано: исправьте базу данных и удалите строку версии " + v +
                    " из таблицы schema_migrations");
    }

    auto applied = pool.query("SELECT version, checksum FROM schema_migrations ORDER BY version");
    if (!applied)
        return fail(bookkeeping_error(applied.error()));

    const auto migrations = embedded_migrations();
    struct Applied {
        std::int64_t version;
        Blob checksum;
    };
    std::vector<Applied> rows;
    for (const auto& row : *applied) {
        auto version = row.integer("version");
        if (!version)
            return fail(bookkeeping_error(version.error()));
        auto checksum = row.blob("checksum");
        if (!checksum)
            return fail(bookkeeping_error(checksum.error()));
        // Checked for all rows before any migration is applied. With only version 1 embedded, a
        // row for version 2 stops the run here.
        const bool known = std::ranges::any_of(
            migrations, [&](const Migration& m) { return m.version == *version; });
        if (!known) {
            return fail(
                "база данных от более новой версии RUROV: этой программе неизвестна "
                "версия схемы " +
                std::to_string(*version));
        }
        rows.push_back(Applied{*version, std::move(*checksum)});
    }

    for (const auto& migration : migrations) {
        // On a new file `rows` is empty, so version 1 is applied; at the next start its row is
        // found and only the checksum is compared.
        auto found = std::ranges::find(rows, migration.version, &Applied::version);
        if (found == rows.end()) {
            if (auto done = apply(pool, migration); !done)
                return done;
            continue;
        }
        // Lengths count too: a stored blob that is not 48 bytes long never matches.
        if (!std::ranges::equal(found->checksum, migration.checksum)) {
            return fail("схема базы данных версии " + std::to_string(migration.version) +
                        " не та, что знает эта программа");
        }
    }
    return {};
}

}  // namespace detail

}  // namespace rurov::db
