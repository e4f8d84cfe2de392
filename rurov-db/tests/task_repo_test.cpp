/*
 * Checks the storage of download tasks and their segments in SQLite, from plain round trips to
 * damaged rows and racing threads. Tasks go in through the repository and come back through it,
 * while raw SQL on the same pool inspects stored columns, damages rows or installs triggers that
 * refuse a write. Strict reads (get, get_many, list) fail on an unreadable row, whereas list_all
 * shows it as a failed task that cannot be written back. Changes to several rows must take effect
 * together or not at all. Recovery after an interruption turns running tasks into paused ones and
 * takes their byte counts from the stored segments.
 */
#include "rurov/db/task_repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "rurov/testing/temp_dir.hpp"

namespace rurov::db {
namespace {

using core::OutputFormat;

// SQLite integers are signed 64-bit, so kU64Max does not fit a column and kI64Max is what it is
// clamped to.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Fills the optional parts and gives the three timestamps different values, so a lost or swapped
// column shows in a comparison. The result depends only on the id: calling it again yields the
// expected value for a stored row.
core::Task make_task(const std::string& id) {
    core::Task t;
    t.id = id;
    t.source_url = "https://example.com/watch?v=" + id;
    t.page_url = "https://example.com/page";
    t.provider = "http";
    t.title = "Заголовок «видео»";
    t.selection = core::Selection{"1080p", "audio-ru", OutputFormat::mkv};
    t.plan = core::HttpPlan{
        "https://cdn.example.com/v.mp4", {{"Referer", "https://example.com/"}}, 1000, true};
    t.status = core::TaskStatus::queued;
    t.output_path = "/home/user/Загрузки/video.mkv";
    t.bytes_done = 10;
    t.bytes_total = 1000;
    t.error = "Сервер ответил ошибкой HTTP 500";
    t.priority = 0;
    t.created_at = 1700000000000;
    t.updated_at = 1700000000001;
    t.completed_at = 1700000000002;
    return t;
}

// The sparse counterpart of make_task: plan, error, title and output path keep their defaults.
// Writing it over a full task shows whether old values are really cleared.
core::Task minimal_task(const std::string& id) {
    core::Task t;
    t.id = id;
    t.source_url = "https://example.com/" + id;
    t.provider = "ytdlp";
    t.selection = core::Selection{"best", std::nullopt, OutputFormat::original};
    t.created_at = 5;
    t.updated_at = 5;
    return t;
}

class TaskRepositoryTest : public ::testing::Test {
  protected:
    TaskRepositoryTest() : pool_(*open_database(dir_ / "rurov.db")), repo_(pool_) {}

    void insert(const core::Task& task) {
        auto done = repo_.insert(task);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // The outer result tells whether the read worked, the inner optional whether the row exists.
    // Both cases end as nullopt here, but a failed read has been recorded as a test failure first.
    std::optional<core::Task> get(const std::string& id) {
        auto task = repo_.get(id);
        EXPECT_TRUE(task.has_value()) << task.error();
        return task.value_or(std::nullopt);
    }

    void sql(const std::string& statement, const Params& params = {}) {
        auto done = pool_.execute(statement, params);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // The column name is joined into the statement because SQL parameters can stand for values but
    // not for names; the id is bound. Returns the raw stored value, before the repository converts
    // it.
    Value column(const std::string& id, const std::string& name) {
        auto rows = pool_.query("SELECT " + name + " FROM tasks WHERE id = ?", {id});
        EXPECT_TRUE(rows.has_value() && rows->size() == 1);
        return rows->front().at(0);
    }

    std::vector<core::SegmentRecord> segments(const std::string& id) {
        auto records = repo_.segments(id);
        EXPECT_TRUE(records.has_value()) << records.error();
        return records.value_or(std::vector<core::SegmentRecord>{});
    }

    // The order matters as construction follows it: directory, then the pool on a file inside it,
    // then the repository on the pool.
    testing::TempDir dir_;
    DatabasePool pool_;
    SqliteTaskRepository repo_;
};

std::vector<std::string> ids_of(const std::vector<core::Task>& tasks) {
    std::vector<std::string> ids;
    for (const auto& t : tasks)
        ids.push_back(t.id);
    return ids;
}

TEST_F(TaskRepositoryTest, EmptyStore) {
    // An unknown id is a successful read with no task, not an error.
    EXPECT_EQ(get("nothing"), std::nullopt);
    auto tasks = repo_.list();
    ASSERT_TRUE(tasks.has_value());
    EXPECT_TRUE(tasks->empty());
    EXPECT_TRUE(segments("nothing").empty());
    auto recovered = repo_.recover_interrupted();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(recovered->empty());
}

TEST_F(TaskRepositoryTest, EveryPlanKindAndStatusRoundTrips) {
    // Each plan kind appears with its optional parts filled and left out. The repeated header "A"
    // must keep both values in order, and the header "X" its empty value. kU64Max as a plan's size
    // must survive whole: it lives in the JSON text, not in a signed integer column.
    std::vector<std::optional<core::DownloadPlan>> plans{
        std::nullopt,
        core::HttpPlan{"https://a/v.mp4", {}, std::nullopt, false},
        core::HttpPlan{"https://a/v.mp4", {{"A", "1"}, {"A", "2"}}, kU64Max, true},
        core::HlsPlan{
            "https://a/m.m3u8", "https://a/audio.m3u8", {{"Cookie", "x=\"y\""}}, OutputFormat::mp4},
        core::HlsPlan{"https://a/m.m3u8", std::nullopt, {}, std::nullopt},
        core::DashPlan{"https://a/m.mpd", "v1", "a1", {}, OutputFormat::webm},
        core::DashPlan{"https://a/m.mpd", std::nullopt, std::nullopt, {{"X", ""}}, std::nullopt},
        core::YtDlpPlan{
            "https://a/w", "137+140", OutputFormat::mp3, "https://a/", {{"User-Agent", "u"}}},
        core::YtDlpPlan{"https://a/w", "best", std::nullopt, std::nullopt, {}},
    };
    std::vector<core::Task> stored;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // Full and sparse tasks alternate, so both shapes meet different plans.
        core::Task t =
            i % 2 == 0 ? make_task("t" + std::to_string(i)) : minimal_task("t" + std::to_string(i));
        t.plan = plans[i];
        // Nine plans are enough to run through the values 0..6 here and 0..7 for the output format
        // below; index 8, for example, gives status 1 and format 0.
        t.status = static_cast<core::TaskStatus>(i % 7);
        t.selection.output = static_cast<OutputFormat>(i % 8);
        // Age rises with the index, so the listing comes back in insertion order and can be
        // compared with the stored vector directly.
        t.created_at = static_cast<std::int64_t>(i);
        t.bytes_total = i == 0 ? std::nullopt : std::optional<std::uint64_t>(i);
        insert(t);
        stored.push_back(t);
    }
    for (const auto& t : stored)
        EXPECT_EQ(get(t.id), t) << t.id;
    ASSERT_TRUE(repo_.remove("bad").has_value());
    auto listed = repo_.list();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, stored);
}

TEST_F(TaskRepositoryTest, StoredJsonTextsAreCompactWithNulls) {
    core::Task t = minimal_task("a");
    t.selection = core::Selection{"v1", std::nullopt, OutputFormat::mp4};
    insert(t);
    EXPECT_EQ(column("a", "selection_json"),
              Value{std::string(R"({"variantId":"v1","audioTrackId":null,"output":"mp4"})")});
    // An absent value inside a JSON text is written as null, but an absent plan or error is an SQL
    // NULL in its column. An empty output path is stored as an empty string instead.
    EXPECT_EQ(column("a", "plan_json"), Value{});
    EXPECT_EQ(column("a", "error_json"), Value{});
    EXPECT_EQ(column("a", "output_path"), Value{std::string()});

    t.plan = core::HttpPlan{"https://a/v", {{"Referer", "https://a/"}}, std::nullopt, true};
    // The literal is split because \x takes in as many hex digits as follow, and the letter e is
    // one.
    t.error =
        "a\"b\\c\nd\x01"
        "e/ё";
    ASSERT_TRUE(repo_.update(t).has_value());
    EXPECT_EQ(
        column("a", "plan_json"),
        Value{std::string(
            R"({"type":"http","url":"https://a/v","headers":[["Referer","https://a/"]],"sizeBytes":null,"supportsRange":true})")});
    // Quote, backslash, newline and the control character are escaped; the slash and the Cyrillic
    // letter are stored as they are.
    EXPECT_EQ(column("a", "error_json"), Value{std::string("\"a\\\"b\\\\c\\nd\\u0001e/ё\"")});
    // Read back, the error shows as text: a control character as an escape
    // (a row stored before errors were made so may hold one).
    t.error = "a\"b\\c\nd\\u{1}e/ё";
    EXPECT_EQ(get("a"), t);
}

TEST_F(TaskRepositoryTest, ListOrdersByPriorityThenAgeThenId) {
    // Variable and id are crossed: a holds id "b" and b holds "a". With equal age and priority,
    // the id must put "a" first although "b" was inserted first.
    core::Task a = minimal_task("b");
    a.created_at = 3;
    core::Task b = minimal_task("a");
    b.created_at = 3;
    core::Task c = minimal_task("c");
    // The newest task has the highest priority and the oldest, "d", the lowest, so sorting by age
    // before priority would give a different order.
    c.priority = 1;
    c.created_at = 5;
    core::Task d = minimal_task("d");
    d.priority = -1;
    d.created_at = 1;
    for (const auto& t : {a, b, c, d})
        insert(t);
    ASSERT_TRUE(repo_.remove("bad").has_value());
    auto listed = repo_.list();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_F(TaskRepositoryTest, UpdateAndRemoveOfUnknownIdsChangeNothing) {
    insert(make_task("kept"));
    // An update that matches no row succeeds without inserting one; the listing below must not
    // contain the ghost.
    EXPECT_TRUE(repo_.update(make_task("ghost")).has_value());
    EXPECT_TRUE(repo_.remove("ghost").has_value());
    ASSERT_TRUE(repo_.remove("bad").has_value());
    auto listed = repo_.list();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, std::vector<core::Task>{make_task("kept")});
}

TEST_F(TaskRepositoryTest, UpdateOverwritesEveryColumn) {
    insert(make_task("x"));
    // The sparse task replaces a full one, so title, plan, error and completion time must be
    // cleared, and even the creation time is overwritten.
    core::Task changed = minimal_task("x");
    changed.status = core::TaskStatus::completed;
    changed.created_at = 99;
    ASSERT_TRUE(repo_.update(changed).has_value());
    EXPECT_EQ(get("x"), changed);
}

TEST_F(TaskRepositoryTest, UpdateIfStatusIsACompareAndSet) {
    const core::Task original = make_task("x");
    insert(original);
    // Differs from the stored task in many columns, so a missed update that still wrote something
    // would show in the comparison.
    core::Task next = minimal_task("x");
    next.status = core::TaskStatus::downloading;
    next.output_path = "/elsewhere";

    // The outer result reports a database failure, the inner bool whether the row was written. The
    // stored status is queued, so expecting paused is a miss and not an error.
    auto missed = repo_.update_if_status(next, core::TaskStatus::paused);
    ASSERT_TRUE(missed.has_value());
    EXPECT_FALSE(*missed);
    EXPECT_EQ(get("x"), original);

    auto hit = repo_.update_if_status(next, core::TaskStatus::queued);
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(*hit);
    EXPECT_EQ(get("x"), next);

    // An unknown id gives the same answer as a wrong status: false without an error.
    auto unknown = repo_.update_if_status(minimal_task("ghost"), core::TaskStatus::queued);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(*unknown);
}

// Many threads race to claim the same queued task: exactly one wins each
// round and the row holds the winner's write.
TEST_F(TaskRepositoryTest, UpdateIfStatusLetsExactlyOneRacerWin) {
    core::Task base = make_task("race");
    insert(base);
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        // Puts the row back to queued, since the previous round's winner left it downloading and
        // nobody could win again.
        ASSERT_TRUE(repo_.update(base).has_value());
        // Holds the threads until the last one has arrived, so that the updates start close
        // together and really compete.
        std::latch start(kThreads);
        std::atomic<int> winners = 0;
        std::atomic<int> winner = -1;
        std::atomic<int> failures = 0;
        {
            // Leaving this scope joins the racers, so the counters and the row are final when
            // checked.
            std::vector<std::jthread> racers;
            for (int i = 0; i < kThreads; ++i) {
                racers.emplace_back([&, i] {
                    // Each racer writes its own path, which lets the stored row be traced to the
                    // thread that was told it won.
                    core::Task mine = base;
                    mine.status = core::TaskStatus::downloading;
                    mine.output_path = "/racer/" + std::to_string(i);
                    start.arrive_and_wait();
                    auto won = repo_.update_if_status(mine, core::TaskStatus::queued);
                    if (!won) {
                        ++failures;
                    } else if (*won) {
                        ++winners;
                        winner = i;
                    }
                });
            }
        }
        EXPECT_EQ(failures.load(), 0);
        // Stops here unless there is one winner, since the index used below means something only
        // then.
        ASSERT_EQ(winners.load(), 1);
        auto stored = get("race");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->status, core::TaskStatus::downloading);
        EXPECT_EQ(stored->output_path, "/racer/" + std::to_string(winner.load()));
    }
}

TEST_F(TaskRepositoryTest, DuplicateInsertFailsAndKeepsTheRow) {
    const core::Task first = make_task("dup");
    insert(first);
    // The second task has other contents under the same id, so a silent overwrite would be
    // visible.
    auto again = repo_.insert(minimal_task("dup"));
    ASSERT_FALSE(again.has_value());
    // 1555 is SQLite's extended code for a broken primary key.
    EXPECT_EQ(again.error(), "запись нарушает ограничение базы данных (код SQLite 1555)");
    EXPECT_EQ(get("dup"), first);
}

TEST_F(TaskRepositoryTest, ByteCountsAreClampedAndNegativeValuesReadAsZero) {
    core::Task t = make_task("big");
    t.bytes_done = kU64Max;
    t.bytes_total = kU64Max;
    insert(t);
    EXPECT_EQ(column("big", "bytes_done"), Value{kI64Max});
    EXPECT_EQ(column("big", "bytes_total"), Value{kI64Max});
    auto read = get("big");
    ASSERT_TRUE(read.has_value());
    // The clamp is lossy: the count reads back as the largest signed value, not as the one
    // inserted.
    EXPECT_EQ(read->bytes_done, static_cast<std::uint64_t>(kI64Max));

    // Raw SQL plants values the repository would not write. A negative total reads as a known
    // total of 0, not as an absent one, and a NULL path reads as an empty string.
    sql("UPDATE tasks SET bytes_done = -5, bytes_total = -1, output_path = NULL WHERE id = 'big'");
    read = get("big");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes_done, 0u);
    EXPECT_EQ(read->bytes_total, std::optional<std::uint64_t>(0));
    EXPECT_EQ(read->output_path, "");
}

// A row that cannot be read fails get and list with the reason, and list
// returns no partial result.
TEST_F(TaskRepositoryTest, UnreadableRowsFailWithTheirText) {
    struct Case {
        const char* name;
        const char* damage;
        std::string expected_prefix;
    };
    // Each statement damages one column of the row "bad". Matching is exact, so "Paused" and "MP4"
    // are refused for their case, and a value of the wrong SQLite type is reported by column name.
    const Case cases[] = {
        {"capitalised status", "UPDATE tasks SET status = 'Paused' WHERE id = 'bad'",
         "неизвестное состояние задачи «Paused»"},
        {"misspelt status", "UPDATE tasks SET status = 'cancelled' WHERE id = 'bad'",
         "неизвестное состояние задачи «cancelled»"},
        {"empty status", "UPDATE tasks SET status = '' WHERE id = 'bad'",
         "неизвестное состояние задачи «»"},
        {"unquoted error", "UPDATE tasks SET error_json = 'plain text' WHERE id = 'bad'",
         "ожидается значение"},
        {"plan with trailing text",
         "UPDATE tasks SET plan_json = plan_json || ' x' WHERE id = 'bad'",
         "лишние знаки после конца данных"},
        {"selection of unknown format",
         "UPDATE tasks SET selection_json = '{\"variantId\":\"v\",\"output\":\"MP4\"}' WHERE id = "
         "'bad'",
         "неизвестное значение «MP4»"},
        {"blob in a text column", "UPDATE tasks SET provider = X'41' WHERE id = 'bad'",
         "error occurred while decoding column provider: mismatched types; expected TEXT, found "
         "BLOB"},
        {"text in an integer column", "UPDATE tasks SET priority = 'high' WHERE id = 'bad'",
         "error occurred while decoding column priority: mismatched types; expected INTEGER, found "
         "TEXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from two sound rows, because the damage of the previous one stays in
        // the table.
        sql("DELETE FROM tasks");
        insert(make_task("good"));
        insert(make_task("bad"));
        sql(c.damage);
        auto one = repo_.get("bad");
        ASSERT_FALSE(one.has_value());
        // The expected text may stand anywhere in the message; the parser errors can carry further
        // detail around it.
        EXPECT_NE(one.error().find(c.expected_prefix), std::string::npos) << one.error();
        auto all = repo_.list();
        ASSERT_FALSE(all.has_value());
        // The listing passes on the same message as the single read.
        EXPECT_EQ(all.error(), one.error());
        // The damage is confined to its row: reading the other task by id still works although the
        // listing fails.
        EXPECT_EQ(get("good"), make_task("good"));
    }
    // Whitespace after a stored JSON value is fine.
    sql("DELETE FROM tasks");
    insert(make_task("ws"));
    // The plan gets blanks after its value and the error gets them on both sides. Both still
    // parse, unlike the plan with ' x' appended above.
    sql("UPDATE tasks SET plan_json = plan_json || ' \t\r\n', error_json = ' ' || error_json || "
        "'\n'");
    EXPECT_EQ(get("ws"), make_task("ws"));
}

// Rows a newer version or a damaged file left behind: list_all shows each
// as a failed task with what could be read, the stored row is never written
// over, and it can be removed.
TEST_F(TaskRepositoryTest, ListAllShowsUnreadableRowsAsFailedTasks) {
    const std::pair<const char*, const char*> damages[] = {
        {"unknown plan kind",
         "UPDATE tasks SET plan_json = '{\"type\":\"torrent\",\"magnet\":\"x\"}' WHERE id = 'bad'"},
        {"broken plan", "UPDATE tasks SET plan_json = '{\"type\":\"http\",' WHERE id = 'bad'"},
        {"broken selection", "UPDATE tasks SET selection_json = '[1,' WHERE id = 'bad'"},
        {"status of a newer version", "UPDATE tasks SET status = 'seeding' WHERE id = 'bad'"},
        {"text in an integer column", "UPDATE tasks SET bytes_done = 'many' WHERE id = 'bad'"},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        sql("DELETE FROM tasks");
        insert(make_task("good"));
        core::Task bad = make_task("bad");
        // Lifts the damaged task above "good", whose priority is 0. Its place at the head of the
        // list then shows that the stored priority was still read.
        bad.priority = 3;
        insert(bad);
        sql(damage);
        // Taken after the damage, so the later comparison is with the damaged text itself.
        const Value plan_before = column("bad", "plan_json");
        const Value selection_before = column("bad", "selection_json");

        auto all = repo_.list_all();
        ASSERT_TRUE(all.has_value()) << all.error();
        ASSERT_EQ(ids_of(*all), (std::vector<std::string>{"bad", "good"}));
        EXPECT_EQ(all->at(1), make_task("good"));
        const core::Task& shown = all->at(0);
        EXPECT_TRUE(shown.unreadable);
        EXPECT_EQ(shown.status, core::TaskStatus::failed);
        // The fixed text takes the place of the stored error, even where the error column was
        // intact.
        EXPECT_EQ(shown.error, std::string(core::kUnreadableTaskText));
        EXPECT_EQ(shown.source_url, bad.source_url);
        EXPECT_EQ(shown.title, bad.title);
        EXPECT_EQ(shown.output_path, bad.output_path);
        EXPECT_EQ(shown.priority, 3);
        EXPECT_EQ(shown.created_at, bad.created_at);
        // The plan is dropped as a whole, also in the cases where the damage hit a different
        // column.
        EXPECT_EQ(shown.plan, std::nullopt);

        // Never written back, whatever the writer asks.
        EXPECT_FALSE(repo_.update(shown).has_value());
        // This has to be an error, not the false of an ordinary status mismatch: the task is
        // refused for being unreadable.
        EXPECT_FALSE(repo_.update_if_status(shown, core::TaskStatus::failed).has_value());
        EXPECT_EQ(column("bad", "plan_json"), plan_before);
        EXPECT_EQ(column("bad", "selection_json"), selection_before);

        ASSERT_TRUE(repo_.remove("bad").has_value());
        auto rest = repo_.list_all();
        ASSERT_TRUE(rest.has_value()) << rest.error();
        EXPECT_EQ(ids_of(*rest), std::vector<std::string>{"good"});
    }
}

// A title stored at any length before titles were cut is cut when read,
// readable row or not, and never split inside a letter.
TEST_F(TaskRepositoryTest, LongStoredTitlesAreCutWhenRead) {
    // The letter takes two bytes in UTF-8, so this title has 400,000 bytes and the expected cut of
    // 1000 letters has 2000. No ellipsis is added, unlike for errors.
    std::string long_title;
    for (int i = 0; i < 200'000; ++i)
        long_title += "Ж";
    std::string cut;
    for (int i = 0; i < 1000; ++i)
        cut += "Ж";
    core::Task task = make_task("long");
    task.title = long_title;
    insert(task);
    core::Task bad = make_task("bad");
    bad.title = long_title;
    insert(bad);
    // An unknown status makes this row unreadable, so the cut is checked on the fallback path of
    // list_all as well.
    sql("UPDATE tasks SET status = 'seeding' WHERE id = 'bad'");

    EXPECT_EQ(get("long")->title, cut);
    auto all = repo_.list_all();
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 2u);
    for (const auto& t : *all)
        EXPECT_EQ(t.title, cut) << t.id;
    // The strict listing would fail while the unreadable row is there.
    ASSERT_TRUE(repo_.remove("bad").has_value());
    auto listed = repo_.list();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().title, cut);
}

TEST_F(TaskRepositoryTest, RawBytesInAnErrorTextNeverStopTheList) {
    // Written now: the stored text is well-formed, the bad byte a U+FFFD.
    core::Task now = make_task("now");
    // Neither byte can occur in UTF-8. Each is replaced on its own, so two U+FFFD characters of
    // three bytes are expected in the stored text.
    now.error = "Не удалось открыть /tmp/\xff\xfe.mp4";
    insert(now);
    EXPECT_EQ(column("now", "error_json"),
              Value{std::string("\"Не удалось открыть /tmp/\xEF\xBF\xBD\xEF\xBF\xBD.mp4\"")});
    // Written by an older version: the raw byte is in the stored JSON text.
    insert(make_task("old"));
    // The hex literal brings the raw byte in, and the cast makes the value TEXT; without it the
    // column would hold a blob, a type the provider case above shows being refused.
    sql("UPDATE tasks SET error_json = CAST(X'2262616420FF22' AS TEXT) WHERE id = 'old'");
    auto all = repo_.list();
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 2U);
    EXPECT_EQ(get("old")->error, "bad \xEF\xBF\xBD");
    EXPECT_EQ(get("now")->error, "Не удалось открыть /tmp/\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
    ASSERT_TRUE(repo_.remove("old").has_value());
    ASSERT_TRUE(repo_.remove("now").has_value());
    auto none = repo_.list();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
}

// Rows written before errors were cut may hold an error of megabytes; it is
// read cut, so that listing them stays small.
TEST_F(TaskRepositoryTest, AnOldErrorOfMegabytesIsReadCut) {
    insert(make_task("old"));
    std::string huge;
    // The letter takes two bytes, so the loop ends at exactly 1,000,000 bytes, or 500,000 letters.
    while (huge.size() < 1'000'000)
        huge += "я";
    // Planted with SQL so that nothing on the write path can shorten it first. Quoting makes it a
    // valid JSON string, which leaves its length as the one unusual thing about it.
    sql("UPDATE tasks SET error_json = ? WHERE id = 'old'", {json::quote(huge)});
    const auto old = get("old");
    ASSERT_TRUE(old);
    const std::string error = old->error.value_or("");
    // The limit counts bytes, not letters, and includes the closing ellipsis, which takes three.
    EXPECT_LE(error.size(), 2000U);
    EXPECT_TRUE(error.starts_with("яя"));
    EXPECT_TRUE(error.ends_with("…"));
    auto all = repo_.list();
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 1U);
    EXPECT_EQ(all->front().error, error);
}

TEST_F(TaskRepositoryTest, StoredSelectionFormsTheReaderAccepts) {
    insert(minimal_task("s"));
    // Keys may come in any order, a missing audioTrackId means none, and unknown keys such as
    // "extra" are skipped. The format may also be an object with one key and a null value, and the
    // whole selection an array read by position.
    const std::pair<const char*, core::Selection> forms[] = {
        {R"({"output":"mp3","variantId":"v"})", {"v", std::nullopt, OutputFormat::mp3}},
        {R"({"variantId":"v","audioTrackId":null,"output":{"wav":null},"extra":[1,{"a":2}]})",
         {"v", std::nullopt, OutputFormat::wav}},
        {R"(["v","a","m4a"])", {"v", "a", OutputFormat::m4a}},
    };
    for (const auto& [text, expected] : forms) {
        sql("UPDATE tasks SET selection_json = ? WHERE id = 's'", {std::string(text)});
        auto read = get("s");
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->selection, expected) << text;
    }
    // A repeated key is refused; neither of the two values is picked.
    sql(R"(UPDATE tasks SET selection_json = '{"variantId":"v","variantId":"w","output":"mp4"}')");
    EXPECT_FALSE(repo_.get("s").has_value());
}

TEST_F(TaskRepositoryTest, RemoveDeletesTheTaskWithItsSegments) {
    insert(make_task("x"));
    insert(make_task("y"));
    ASSERT_TRUE(repo_.replace_segments("x", {{0, "u", 0, 9, 0, false}, {1, "u", 10, 19, 0, false}})
                    .has_value());
    // A segment of the other task, which the removal must not touch.
    ASSERT_TRUE(
        repo_.upsert_segment("y", {0, "u", std::nullopt, std::nullopt, 3, true}).has_value());
    ASSERT_TRUE(repo_.remove("x").has_value());
    EXPECT_EQ(get("x"), std::nullopt);
    EXPECT_TRUE(segments("x").empty());
    EXPECT_EQ(segments("y").size(), 1u);
    // Counts in the table itself, to show that the rows are gone and not merely left out by the
    // reader.
    EXPECT_EQ(
        *pool_.query("SELECT count(*) FROM segments WHERE task_id = 'x'")->front().integer_at(0),
        0);
}

// Many at once: the rows read in the order asked, unknown ids left out; the
// removal takes every named row with its segments, or on a failure none.
TEST_F(TaskRepositoryTest, ManyTasksAreReadAndRemovedTogether) {
    for (const char* id : {"a", "b", "c", "d"}) {
        insert(make_task(id));
        ASSERT_TRUE(repo_.upsert_segment(id, {0, "u", 0, 9, 0, false}).has_value());
    }
    // The answer follows the request, not the listing order, and "nope" is left out without an
    // error.
    auto read = repo_.get_many({"c", "nope", "a"});
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(read->front(), get("c"));

    // Refuses the deletion of "d" alone, so a removal naming it fails partway.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON tasks WHEN OLD.id = 'd' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // "a" could be deleted before "d" is refused, so finding it below with its segment shows that
    // the whole removal was undone.
    auto failed = repo_.remove_many({"a", "d"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "запись нарушает ограничение базы данных (код SQLite 1811)");
    EXPECT_NE(get("a"), std::nullopt);
    EXPECT_EQ(segments("a").size(), 1u);

    // An unknown id and an id named twice do no harm to the rest of the removal.
    ASSERT_TRUE(repo_.remove_many({"a", "nope", "c", "a"}).has_value());
    auto left = repo_.list();
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_EQ(ids_of(*left), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(segments("a").empty());
    EXPECT_TRUE(segments("c").empty());
    EXPECT_EQ(segments("b").size(), 1u);
    // An empty request succeeds.
    ASSERT_TRUE(repo_.remove_many({}).has_value());

    // A row that cannot be read fails the read, as get does.
    sql("UPDATE tasks SET status = 'Paused' WHERE id = 'b'");
    // "d" is readable and asked for first, yet the call returns an error and no partial result.
    auto unreadable = repo_.get_many({"d", "b"});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), repo_.get("b").error());
}

TEST_F(TaskRepositoryTest, UpsertSegmentReplacesByIdxAndListsInOrder) {
    insert(make_task("t"));
    // Segment 5 is written before segment 1, and s5b has the same idx as s5. The listing must
    // therefore be sorted by idx and hold s5b in place of s5, with its new url and byte count.
    const core::SegmentRecord s5{5, "https://a/5", 500, 599, 10, false};
    const core::SegmentRecord s1{1, "https://a/1", 100, 199, 0, false};
    const core::SegmentRecord s5b{5, "https://a/5b", 500, 599, 100, true};
    for (const auto& s : {s5, s1, s5b})
        ASSERT_TRUE(repo_.upsert_segment("t", s).has_value());
    EXPECT_EQ(segments("t"), (std::vector<core::SegmentRecord>{s1, s5b}));
}

TEST_F(TaskRepositoryTest, ReplaceSegmentsStoresExactlyTheGivenSet) {
    insert(make_task("t"));
    ASSERT_TRUE(repo_.upsert_segment("t", {9, "old", 0, 1, 0, false}).has_value());
    // Given out of order on purpose: the indices 2, 0, 1 must be listed as 0, 1, 2. The earlier
    // segment 9 is not in the set and must disappear.
    const std::vector<core::SegmentRecord> three{
        {2, "c", 20, 29, 0, false}, {0, "a", 0, 9, 9, true}, {1, "b", 10, 19, 4, false}};
    ASSERT_TRUE(repo_.replace_segments("t", three).has_value());
    EXPECT_EQ(segments("t"), (std::vector<core::SegmentRecord>{three[1], three[2], three[0]}));

    // When a set names the same idx twice, the later record is kept and the call still succeeds.
    const std::vector<core::SegmentRecord> duplicates{{0, "first", 0, 9, 0, false},
                                                      {0, "second", 0, 9, 5, false}};
    ASSERT_TRUE(repo_.replace_segments("t", duplicates).has_value());
    EXPECT_EQ(segments("t"), std::vector<core::SegmentRecord>{duplicates[1]});

    // An empty set is a valid replacement that clears the task's segments.
    ASSERT_TRUE(repo_.replace_segments("t", {}).has_value());
    EXPECT_TRUE(segments("t").empty());
}

TEST_F(TaskRepositoryTest, FailedSegmentWritesStoreNothing) {
    insert(make_task("t"));
    const std::vector<core::SegmentRecord> kept{{0, "a", 0, 9, 0, false},
                                                {1, "b", 10, 19, 0, false}};
    ASSERT_TRUE(repo_.replace_segments("t", kept).has_value());

    // The task does not exist, so the foreign key refuses the segment; 787 is SQLite's extended
    // code for that. SQLite does not enforce foreign keys by default, so this also shows that
    // enforcement is on for the pool's connections.
    auto orphan = repo_.upsert_segment("ghost", {0, "x", std::nullopt, std::nullopt, 0, false});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "запись нарушает ограничение базы данных (код SQLite 787)");
    auto orphans =
        repo_.replace_segments("ghost", {{0, "x", std::nullopt, std::nullopt, 0, false}});
    ASSERT_FALSE(orphans.has_value());
    EXPECT_EQ(orphans.error(), orphan.error());
    EXPECT_EQ(*pool_.query("SELECT count(*) FROM segments WHERE task_id = 'ghost'")
                   ->front()
                   .integer_at(0),
              0);

    // A failure in the middle of a replacement leaves the old set.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.idx = 7 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Index 6 passes the trigger and 7 is refused. Both the removal of the old set and the
    // insertion of 6 have to be undone for the old records to remain.
    auto failed = repo_.replace_segments("t", {{6, "c", 0, 1, 0, false}, {7, "d", 0, 1, 0, false}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "запись нарушает ограничение базы данных (код SQLite 1811)");
    EXPECT_EQ(segments("t"), kept);
}

TEST_F(TaskRepositoryTest, SegmentValuesAreClampedAndReadLeniently) {
    insert(make_task("t"));
    // A start of 0 and an absent end must stay apart in storage: the first is written as 0, the
    // second as NULL. The byte count is clamped like that of a task.
    const core::SegmentRecord open_ended{3, "u", 0, std::nullopt, kU64Max, false};
    ASSERT_TRUE(repo_.upsert_segment("t", open_ended).has_value());
    auto raw = pool_.query("SELECT range_start, range_end, bytes_done FROM segments WHERE idx = 3");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->front().at(0), Value{std::int64_t{0}});
    EXPECT_EQ(raw->front().at(1), Value{});
    EXPECT_EQ(raw->front().at(2), Value{kI64Max});
    auto read = segments("t");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].range_end, std::nullopt);
    EXPECT_EQ(read[0].bytes_done, static_cast<std::uint64_t>(kI64Max));

    sql("DELETE FROM segments");
    // Negative numbers read as 0, a nonzero done (2 or -1) as true, and an idx too large for 32
    // bits as 0. Sorting uses the stored idx, so the row with 4294967296 comes last although it
    // reads as 0.
    sql("INSERT INTO segments (task_id, idx, url, range_start, range_end, bytes_done, done) VALUES "
        "('t', -1, 'a', -3, -4, -5, 2), ('t', 4294967296, 'b', NULL, 7, 0, -1), "
        "('t', 4294967295, 'c', 1, 2, 3, 0)");
    EXPECT_EQ(segments("t"),
              (std::vector<core::SegmentRecord>{{0, "a", 0, 0, 0, true},
                                                {4294967295u, "c", 1, 2, 3, false},
                                                {0, "b", std::nullopt, 7, 0, true}}));

    // SQLite keeps the text in the integer column because it does not look like a number. Unlike
    // the lenient cases above, a wrong type fails the whole read, and the message names the column
    // by position.
    sql("UPDATE segments SET idx = 'x' WHERE url = 'a'");
    auto bad = repo_.segments("t");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(
        bad.error(),
        "error occurred while decoding column 0: mismatched types; expected INTEGER, found TEXT");
}

TEST_F(TaskRepositoryTest, ConcurrentSegmentUpsertsAllLand) {
    insert(make_task("t"));
    constexpr std::uint32_t kThreads = 6;
    constexpr std::uint32_t kPerThread = 20;
    std::atomic<int> failures = 0;
    {
        std::vector<std::jthread> writers;
        for (std::uint32_t w = 0; w < kThreads; ++w) {
            writers.emplace_back([&, w] {
                for (std::uint32_t i = 0; i < kPerThread; ++i) {
                    // Gives each thread its own block of indices: thread 2 at step 3 writes 2 * 20
                    // + 3 = 43, with the range 430..439. No two writes share an idx, so a missing
                    // row means a lost write.
                    const std::uint32_t idx = w * kPerThread + i;
                    if (!repo_.upsert_segment(
                            "t", {idx, "u", idx * 10ull, idx * 10ull + 9, i, i % 2 == 0})) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    auto stored = segments("t");
    // Six threads of twenty writes make 120 rows, and the loop below checks that their indices run
    // from 0 without a gap.
    ASSERT_EQ(stored.size(), kThreads * kPerThread);
    for (std::uint32_t idx = 0; idx < stored.size(); ++idx)
        EXPECT_EQ(stored[idx].idx, idx);
}

TEST_F(TaskRepositoryTest, RecoverInterruptedPausesRunningTasksWithWhatTheirSegmentsKeep) {
    // Downloading and processing are the states recovery must change; the other three rows must
    // come out as they went in. "d2" gets no segments, which covers the case where the byte count
    // has no other source.
    const std::pair<const char*, core::TaskStatus> rows[] = {
        {"d1", core::TaskStatus::downloading}, {"d2", core::TaskStatus::downloading},
        {"p", core::TaskStatus::processing},   {"q", core::TaskStatus::queued},
        {"f", core::TaskStatus::failed},       {"c", core::TaskStatus::completed},
    };
    std::vector<core::Task> before;
    for (const auto& [id, status] : rows) {
        core::Task t = make_task(id);
        t.status = status;
        insert(t);
        before.push_back(t);
    }
    ASSERT_TRUE(repo_.upsert_segment("d1", {0, "u", 0, 9, 5, false}).has_value());
    // Whole pieces and a kept beginning: 700 bytes kept, while the row shows
    // what was in flight too.
    ASSERT_TRUE(repo_
                    .replace_segments("p", {{0, "u0", std::nullopt, std::nullopt, 300, true},
                                            {1, "u1", std::nullopt, std::nullopt, 400, false},
                                            {2, "u2", std::nullopt, std::nullopt, 0, false}})
                    .has_value());
    // Segments of a task that is not running are left alone.
    ASSERT_TRUE(repo_.upsert_segment("q", {0, "u", 0, 9, 7, false}).has_value());

    // "d1" goes from 10 bytes to the 5 its segment holds, and "p" to 300 + 400 + 0 = 700. "d2"
    // keeps its 10.
    auto ids = repo_.recover_interrupted();
    ASSERT_TRUE(ids.has_value()) << ids.error();
    // Sorted here so that the comparison does not depend on the order in which the ids are
    // returned.
    std::ranges::sort(*ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"d1", "d2", "p"}));
    // Iterates by value, so each copy can be turned into the expected task without touching the
    // originals.
    for (core::Task expected : before) {
        if (expected.status == core::TaskStatus::downloading ||
            expected.status == core::TaskStatus::processing) {
            // Its figure is what its segments keep (a task without any keeps
            // its own), and nothing else changes, updated_at included.
            expected.status = core::TaskStatus::paused;
            if (expected.id == "d1")
                expected.bytes_done = 5;
            if (expected.id == "p")
                expected.bytes_done = 700;
        }
        // "q" must still show 10 bytes although its segment holds 7, as it was not running.
        EXPECT_EQ(get(expected.id), expected);
    }
    // The segments stay after recovery.
    EXPECT_EQ(segments("d1").size(), 1u);

    // A second call finds nothing to do, because the first left no task downloading or processing.
    auto again = repo_.recover_interrupted();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace rurov::db
