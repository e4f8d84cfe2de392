/*
 * Exercises opening the database file, the connection pool, typed row reads and the statement
 * cache against real SQLite files, each in a temporary folder of its test. Tests that need a
 * working pool mostly get it from open_ok, which aborts when opening fails, while the refusal
 * tests call open_database and compare the exact error text. Two tests run the openssl and sqlite3
 * commands, which must be installed. Waiting and closing are tested with short timeouts and
 * polling through wait_for, so they do not depend on exact timing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "db_test_util.hpp"
#include "rurov/db/migrations.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::db {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::run_command;
using test::shell_quote;
using test::write_file;

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. If stat fails, the zeroed struct gives 0 and the test is marked failed but goes on.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Two lower-case digits a byte, high half first, as openssl prints them: 0xe3 gives 14 and 3, so
// "e3".
std::string hex(const Blob& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// ASSERT macros return without a value and cannot be used in a function that returns a pool. With
// no pool to hand back, the failure is recorded and the process ends.
DatabasePool open_ok(const std::filesystem::path& path, const PoolOptions& options = {}) {
    auto pool = open_database(path, options);
    if (!pool) {
        ADD_FAILURE() << pool.error();
        std::abort();
    }
    return std::move(*pool);
}

// In a freshly made database the rowid order of sqlite_master is the order of creation, which the
// first-start test relies on.
std::vector<std::string> schema_objects(DatabasePool& pool) {
    auto rows = pool.query("SELECT type || ' ' || name FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(rows.has_value()) << rows.error();
    std::vector<std::string> names;
    for (const auto& row : *rows)
        names.push_back(*row.text_at(0));
    return names;
}

TEST(OpenDatabase, FirstStartCreatesPrivateFolderFileAndSchema) {
    testing::TempDir dir;
    // Neither folder exists yet, so opening has to create both levels, and each must be private.
    const auto path = dir / "data" / "nested" / "rurov.db";
    auto pool = open_ok(path);

    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "data" / "nested"), 0700u);
    // The pool is still open here, and it has to be: SQLite normally deletes the -wal and -shm
    // files when the last connection closes. The mask 077 picks the group and other bits, so a
    // mode of 0640 would leave 040 and fail.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = path.string() + suffix;
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(mode_of(file) & 077, 0u) << file << " is readable by other users";
    }

    // SQLite itself makes the sqlite_autoindex entries for key constraints, right after the table
    // they belong to, so they appear here although no CREATE INDEX names them.
    const std::vector<std::string> expected{"table settings",
                                            "index sqlite_autoindex_settings_1",
                                            "table tasks",
                                            "index sqlite_autoindex_tasks_1",
                                            "index idx_tasks_status",
                                            "index idx_tasks_completed_at",
                                            "table segments",
                                            "index sqlite_autoindex_segments_1"};
    auto objects = schema_objects(pool);
    // Looking for each name first makes a missing object show up by name, before the comparison of
    // the whole order below.
    for (const auto& name : expected) {
        EXPECT_NE(std::ranges::find(objects, name), objects.end()) << name;
    }
    EXPECT_NE(std::ranges::find(objects, "table schema_migrations"), objects.end());
    // The schema's own objects come in the migration's order.
    std::vector<std::string> schema_order;
    std::ranges::copy_if(objects, std::back_inserter(schema_order), [&](const std::string& o) {
        return std::ranges::find(expected, o) != expected.end();
    });
    EXPECT_EQ(schema_order, expected);

    auto rows = pool.query(
        "SELECT version, description, success, checksum, execution_time FROM schema_migrations");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_EQ(*row.integer("version"), 1);
    EXPECT_EQ(*row.text("description"), "init");
    EXPECT_EQ(*row.integer("success"), 1);
    auto checksum = row.blob("checksum");
    ASSERT_TRUE(checksum.has_value());
    EXPECT_EQ(*checksum, Blob(embedded_migrations()[0].checksum.begin(),
                              embedded_migrations()[0].checksum.end()));
    // Zero is allowed, as a quick migration may take less than the clock can show.
    EXPECT_GE(*row.integer("execution_time"), 0);
}

TEST(OpenDatabase, MigrationChecksumIsSha384OfTheExactText) {
    testing::TempDir dir;
    const auto& init = embedded_migrations()[0];
    EXPECT_EQ(init.version, 1);
    EXPECT_EQ(init.description, "init");
    // write_file opens in binary mode, so openssl hashes the same bytes as the embedded text, line
    // ends included.
    write_file(dir / "init.sql", std::string(init.sql));
    // With -r the digest comes first and the file name after it. SHA-384 has 384 bits, four to a
    // hex digit, hence the first 96 characters below.
    auto digest = run_command("openssl dgst -sha384 -r " + shell_quote(dir / "init.sql"));
    ASSERT_EQ(digest.status, 0) << digest.output;
    const std::string ours = hex(Blob(init.checksum.begin(), init.checksum.end()));
    EXPECT_EQ(digest.output.substr(0, 96), ours);
    // Pinned: a released migration text must never change, not even in white
    // space; this catches an accidental edit.
    EXPECT_EQ(ours,
              "9ebcf4f910694361915975070ed45f60a5cfd78f872432eeb706c76df2fc97a9"
              "e31bc5a5297698a847a4d4e8b797e96f");
}

TEST(OpenDatabase, ReopeningRunsNoMigrationAndKeepsTheRow) {
    testing::TempDir dir;
    const auto path = dir / "rurov.db";
    // Filled inside the block and compared after it, so that the first pool is closed before the
    // file is opened again.
    std::vector<Value> before;
    {
        auto pool = open_ok(path);
        ASSERT_TRUE(pool.execute("INSERT INTO settings(key, value) VALUES ('k', 'v')").has_value());
        auto rows = pool.query("SELECT * FROM schema_migrations");
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        // All columns are kept, including the checksum and the execution time, so a migration that
        // ran again and rewrote its row would probably show even with the same version.
        for (std::size_t i = 0; i < rows->front().size(); ++i)
            before.push_back(rows->front().at(i));
    }
    auto pool = open_ok(path);
    auto rows = pool.query("SELECT * FROM schema_migrations");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    std::vector<Value> after;
    for (std::size_t i = 0; i < rows->front().size(); ++i)
        after.push_back(rows->front().at(i));
    EXPECT_EQ(before, after);
    auto kept = pool.query("SELECT value FROM settings WHERE key = 'k'");
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(*kept->front().text_at(0), "v");
}

// A file whose migration bookkeeping differs from the embedded migrations is
// refused with the given text and left untouched.
TEST(OpenDatabase, RefusesForeignMigrationBookkeeping) {
    struct Case {
        const char* name;
        const char* tamper;
        const char* expected;
    };
    // Each statement spoils one thing in the bookkeeping. The blob of 48 bytes has the length of a
    // SHA-384 digest (384 / 8), so the first case turns on the content of the checksum and not on
    // its size.
    const Case cases[] = {
        {"modified checksum",
         "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 1",
         "схема базы данных версии 1 не та, что знает эта программа"},
        {"unknown version",
         "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (2, 'later', TRUE, zeroblob(48), 5)",
         "база данных от более новой версии RUROV: этой программе неизвестна версия схемы 2"},
        {"partially applied", "UPDATE schema_migrations SET success = FALSE WHERE version = 1",
         "обновление схемы базы данных до версии 1 не доделано: исправьте базу данных и удалите "
         "строку версии 1 из таблицы schema_migrations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's changes out of the next.
        testing::TempDir dir;
        const auto path = dir / "rurov.db";
        {
            auto pool = open_ok(path);
            auto tampered = pool.execute(c.tamper);
            ASSERT_TRUE(tampered.has_value()) << tampered.error();
        }
        // Read after the pool above is closed: closing the last connection moves the write-ahead
        // log into the main file, so these bytes already hold the changed row. Read earlier, they
        // could differ later without the refused open having written anything.
        const auto bytes = read_file(path);
        auto reopened = open_database(path);
        ASSERT_FALSE(reopened.has_value());
        EXPECT_EQ(reopened.error(), c.expected);
        EXPECT_EQ(read_file(path), bytes);
    }
}

TEST(OpenDatabase, FileThatIsNotADatabase) {
    testing::TempDir dir;
    const auto path = dir / "rurov.db";
    // The text must not be empty, because SQLite takes an empty file for a new database. At 4096
    // bytes it is longer than the 100-byte SQLite header, and its start does not match that
    // header.
    const std::string text(4096, 'x');
    write_file(path, text);
    auto pool = open_database(path);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(), "файл базы данных повреждён или это не база данных (код SQLite 26)");
    EXPECT_EQ(read_file(path), text);
}

TEST(OpenDatabase, FolderThatCannotBeCreated) {
    testing::TempDir dir;
    // A file in the path blocks the folder whatever rights the user has, so the test also works as
    // root, where a folder without write permission would not stop anything. The error names the
    // file in the way, not the deeper folder that was asked for.
    write_file(dir / "plain-file", "x");
    auto pool = open_database(dir / "plain-file" / "data" / "rurov.db");
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(), "не удалось создать папку " + (dir / "plain-file").string() +
                                ": в пути стоит файл там, где должна быть папка");
}

TEST(OpenDatabase, SqliteCommandLineSeesWalAndTheSchema) {
    testing::TempDir dir;
    const auto path = dir / "rurov.db";
    // Stays open during the commands below, so this also shows that another process can read the
    // database while the pool has it in use.
    auto pool = open_ok(path);

    // WAL mode is stored in the database file, which is why a separate process reports it without
    // setting it.
    auto mode = run_command("sqlite3 " + shell_quote(path) + " 'PRAGMA journal_mode'");
    ASSERT_EQ(mode.status, 0) << mode.output;
    EXPECT_EQ(mode.output, "wal\n");

    auto schema = run_command("sqlite3 " + shell_quote(path) + " .schema");
    ASSERT_EQ(schema.status, 0) << schema.output;
    // SQLite keeps the text of a CREATE statement largely as written, so these pieces depend on
    // the spacing in the migration.
    for (const char* expected :
         {"CREATE TABLE settings (", "CREATE TABLE tasks (", "CREATE TABLE segments (",
          "CREATE INDEX idx_tasks_status ON tasks(status);",
          "CREATE INDEX idx_tasks_completed_at ON tasks(completed_at);",
          "REFERENCES tasks(id) ON DELETE CASCADE", "PRIMARY KEY (task_id, idx)"}) {
        EXPECT_NE(schema.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << schema.output;
    }
}

TEST(DatabasePool, EveryConnectionHasThePragmas) {
    testing::TempDir dir;
    auto pool = open_ok(dir / "rurov.db");
    std::vector<Connection> held;
    // All four are held at once to force four separate connections. Giving each back before asking
    // again could test the same one four times.
    for (int i = 0; i < 4; ++i) {
        auto c = pool.acquire();
        ASSERT_TRUE(c.has_value()) << c.error();
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool.open_connections(), 4u);
    for (auto& c : held) {
        // foreign_keys, synchronous and busy_timeout belong to a connection and not to the file,
        // so each new connection has to set them. The busy timeout is in milliseconds: 300000 is
        // five minutes. Comparing Values checks the type as well as the content.
        for (auto [pragma, value] :
             {std::pair{"PRAGMA journal_mode", Value{std::string("wal")}},
              std::pair{"PRAGMA foreign_keys", Value{std::int64_t{1}}},
              std::pair{"PRAGMA synchronous", Value{std::int64_t{1}}},
              std::pair{"PRAGMA busy_timeout", Value{std::int64_t{300000}}}}) {
            auto rows = c.query(pragma);
            ASSERT_TRUE(rows.has_value()) << rows.error();
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().at(0), value) << pragma;
        }
    }
}

TEST(DatabasePool, FifthCallerWaitsForAFreeConnectionAndTimesOut) {
    testing::TempDir dir;
    PoolOptions options;
    options.acquire_timeout = 200ms;
    auto pool = open_ok(dir / "rurov.db", options);

    // Four transactions take up the pool, since each keeps its connection for as long as it lives.
    std::vector<Transaction> open_transactions;
    for (int i = 0; i < 4; ++i) {
        auto tx = pool.begin();
        ASSERT_TRUE(tx.has_value()) << tx.error();
        open_transactions.push_back(std::move(*tx));
    }
    // A query on the pool borrows a connection too, so it waits for the 200 ms and then fails with
    // the pool's own message, not one from SQLite.
    auto timed_out = pool.query("SELECT 1");
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "база данных занята: соединение не освободилось вовремя");

    // With a longer wait, a fifth caller gets the connection that is freed.
    PoolOptions patient;
    // Far longer than the test should need, so the fifth caller succeeds because a connection came
    // free and not by luck with the timeout.
    patient.acquire_timeout = 60s;
    auto patient_pool = open_ok(dir / "other.db", patient);
    std::vector<Transaction> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(std::move(*patient_pool.begin()));
    // Must be declared before the thread: the jthread is destroyed first and joins there, so the
    // flag outlives its last use.
    std::atomic<bool> served = false;
    std::jthread fifth([&] {
        auto rows = patient_pool.query("SELECT 1");
        EXPECT_TRUE(rows.has_value());
        served = true;
    });
    // Holds however far the thread has got, because all four connections are still taken.
    EXPECT_FALSE(served.load());
    EXPECT_TRUE(held.back().commit().has_value());
    // Destroys the transaction after its commit; by then its connection has to be back in the pool
    // for the waiting thread.
    held.pop_back();
    EXPECT_TRUE(testing::wait_for([&] { return served.load(); }));
    // Still four: the fifth caller reused the freed connection and the pool did not grow past its
    // limit.
    EXPECT_EQ(patient_pool.open_connections(), 4u);
}

TEST(DatabasePool, IdleAndOldConnectionsAreClosed) {
    testing::TempDir dir;
    PoolOptions idle;
    idle.idle_timeout = 20ms;
    auto pool = open_ok(dir / "idle.db", idle);
    {
        // Held together so that three connections exist; the end of the block gives them all back,
        // and their idle time starts.
        std::vector<Connection> held;
        for (int i = 0; i < 3; ++i)
            held.push_back(std::move(*pool.acquire()));
        EXPECT_EQ(pool.open_connections(), 3u);
    }
    // Only the count is polled and nothing is borrowed, so the pool must close idle connections by
    // itself. It goes down to 0, with no connection kept in reserve.
    EXPECT_TRUE(testing::wait_for([&] { return pool.open_connections() == 0; }));
    // The pool opens connections again on demand.
    EXPECT_TRUE(pool.query("SELECT 1").has_value());
    // One connection lent and given back many times over (whether or not the
    // closer looked at it in between), then left alone: closed all the same.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(pool.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', ?1)",
                                 {std::int64_t{i}}));
    EXPECT_TRUE(testing::wait_for([&] { return pool.open_connections() == 0; }));

    PoolOptions short_lived;
    // The idle timeout keeps its default here, so it is the age limit that is meant to close the
    // connection.
    short_lived.max_lifetime = 20ms;
    auto old_pool = open_ok(dir / "old.db", short_lived);
    EXPECT_TRUE(testing::wait_for([&] { return old_pool.open_connections() == 0; }));
    EXPECT_TRUE(old_pool.query("SELECT 1").has_value());
}

TEST(DatabasePool, TransactionsCommitOrRollBack) {
    testing::TempDir dir;
    auto pool = open_ok(dir / "rurov.db");
    // Reads through whichever connection the pool lends. If a dropped transaction were still open
    // on it, its pending row would be counted and the checks for 0 would fail.
    auto count = [&] {
        return *pool.query("SELECT count(*) FROM settings")->front().integer_at(0);
    };
    {
        auto tx = pool.begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(tx->execute("INSERT INTO settings(key, value) VALUES (?1, ?2)", {"a", "1"})
                        .has_value());
        // Dropped without commit.
    }
    EXPECT_EQ(count(), 0);
    {
        // A connection given back in the middle of a transaction is rolled
        // back before anyone else gets it.
        auto c = pool.acquire();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->execute_batch("BEGIN; INSERT INTO settings(key, value) VALUES ('b', '2');")
                        .has_value());
    }
    EXPECT_EQ(count(), 0);
    auto tx = pool.begin();
    ASSERT_TRUE(tx.has_value());
    // Uses the keys "a" and "b" again, which the key constraint would refuse if either rollback
    // above had left its row behind.
    auto changed = tx->execute("INSERT INTO settings(key, value) VALUES (?1, ?2), (?3, ?4)",
                               {"a", "1", "b", "2"});
    ASSERT_TRUE(changed.has_value());
    // Counts rows and not statements: one INSERT with two value groups gives 2.
    EXPECT_EQ(*changed, 2u);
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(count(), 2);
}

TEST(DatabasePool, ForeignKeysCascadeAndRefuseOrphans) {
    testing::TempDir dir;
    auto pool = open_ok(dir / "rurov.db");
    ASSERT_TRUE(
        pool.execute(
                "INSERT INTO tasks (id, source_url, provider, selection_json, status, created_at, "
                "updated_at) VALUES ('t', 'u', 'p', '{}', 'queued', 1, 1)")
            .has_value());
    // Two children, so the count after the delete shows that the cascade takes all of a task's
    // segments.
    ASSERT_TRUE(
        pool.execute("INSERT INTO segments (task_id, idx, url) VALUES ('t', 0, 'u'), ('t', 1, 'u')")
            .has_value());
    auto orphan =
        pool.execute("INSERT INTO segments (task_id, idx, url) VALUES ('missing', 0, 'u')");
    ASSERT_FALSE(orphan.has_value());
    // 787 is SQLite's extended code for a foreign key failure: 19 for a constraint plus 3 * 256.
    EXPECT_EQ(orphan.error(), "запись нарушает ограничение базы данных (код SQLite 787)");
    // Names only the parent row. With foreign_keys off, the two segments would remain and the
    // count below would be 2.
    ASSERT_TRUE(pool.execute("DELETE FROM tasks WHERE id = 't'").has_value());
    EXPECT_EQ(*pool.query("SELECT count(*) FROM segments")->front().integer_at(0), 0);
}

TEST(Row, TypedReadsRefuseOtherKinds) {
    testing::TempDir dir;
    auto pool = open_ok(dir / "rurov.db");
    // Plain literals with no table behind them, so no column type converts the values before they
    // are read.
    auto rows = pool.query("SELECT 'a' AS t, 5 AS i, NULL AS n, 1.5 AS r");
    ASSERT_TRUE(rows.has_value());
    const auto& row = rows->front();
    EXPECT_EQ(*row.text("t"), "a");
    EXPECT_EQ(*row.integer("i"), 5);
    // The optional reads take NULL as absent, while the plain text read further down refuses the
    // same column.
    EXPECT_EQ(*row.optional_text("n"), std::nullopt);
    EXPECT_EQ(*row.optional_integer("n"), std::nullopt);
    // SQLite would gladly turn 5 into the text "5"; the row does not, so a column of the wrong
    // kind is noticed. Likewise 1.5 is refused as an integer and not cut to 1.
    EXPECT_EQ(row.text("i").error(),
              "error occurred while decoding column i: mismatched types; expected TEXT, "
              "found INTEGER");
    EXPECT_FALSE(row.integer("t").has_value());
    EXPECT_FALSE(row.integer("r").has_value());
    EXPECT_FALSE(row.text("n").has_value());
    EXPECT_EQ(row.text("missing").error(), "no column found for name: missing");
    // The four columns have the indexes 0 to 3, so 4 is the first one past the end and must give
    // an error.
    EXPECT_FALSE(row.text_at(4).has_value());
}

}  // namespace
}  // namespace rurov::db

namespace rurov::db {
namespace {

TEST(DatabasePool, StatementsAreCachedPerConnectionUpToTheLimit) {
    testing::TempDir dir;
    auto pool = open_database(dir / "rurov.db");
    ASSERT_TRUE(pool.has_value());
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    // Opening the connection may already have cached statements, so the test counts from here and
    // not from 0.
    const auto start = c->cached_statements();
    // The same text three times adds one entry, as the expectation below shows: later rounds reuse
    // the prepared statement.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(
            c->query("SELECT key FROM settings WHERE key = ?1", {std::string("k")}).has_value());
    }
    EXPECT_EQ(c->cached_statements(), start + 1);
    // The number is part of the text, so these are 150 different statements, enough to pass the
    // limit of 100 whatever was cached before.
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(c->query("SELECT " + std::to_string(i)).has_value());
    }
    EXPECT_EQ(c->cached_statements(), 100u);
    // A statement that no longer fits is prepared again and still runs.
    auto rows = c->query("SELECT key FROM settings WHERE key = ?1", {std::string("k")});
    EXPECT_TRUE(rows.has_value());
    // Bad statements are refused with SQLite's text and not cached.
    auto bad = c->query("SELEC 1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "ошибка запроса к базе данных (код SQLite 1)");
    // query takes exactly one statement; several in one text are for execute_batch, as in the
    // rollback test. On the next line a placeholder without a value is an error too, where SQLite
    // alone would read it as NULL.
    EXPECT_FALSE(c->query("SELECT 1; SELECT 2").has_value());
    EXPECT_FALSE(c->query("SELECT ?1", {}).has_value());
}

}  // namespace
}  // namespace rurov::db
