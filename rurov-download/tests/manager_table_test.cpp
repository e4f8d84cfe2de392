#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "file_names.hpp"
#include "manager_fixture.hpp"

namespace rurov::download::testing {
namespace {

using S = core::TaskStatus;
using rurov::testing::wait_for;

class ManagerTableTest : public ManagerTest {
  protected:
    // Another connection to the store's file, as another program would have.
    db::DatabasePool& file() {
        if (!file_) {
            auto pool = db::open_database(dir_ / "data" / "rurov.db");
            EXPECT_TRUE(pool) << (pool ? "" : pool.error());
            file_.emplace(std::move(*pool));
        }
        return *file_;
    }
    void sql(const std::string& statement) {
        auto done = file().execute(statement, {});
        ASSERT_TRUE(done) << done.error();
    }
    // The stored columns of a row, as they are in the file.
    std::vector<db::Value> stored(const std::string& id) {
        auto rows = file().query("SELECT * FROM tasks WHERE id = ?", {id});
        EXPECT_TRUE(rows) << (rows ? "" : rows.error());
        std::vector<db::Value> out;
        if (rows && !rows->empty()) {
            for (std::size_t i = 0; i < rows->front().size(); ++i)
                out.push_back(rows->front().at(i));
        }
        return out;
    }

    // What the manager lists is what the store holds, row for row and in order.
    void expect_agrees() {
        auto held = manager_->list();
        ASSERT_TRUE(held) << to_string(held.error());
        auto kept = sqlite_->list_all();
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*held, *kept);
    }

    bool settled() {
        auto all = sqlite_->list();
        if (!all)
            return false;
        for (const auto& t : *all) {
            if (t.status == S::queued || t.status == S::downloading || t.status == S::processing)
                return false;
        }
        return manager_->progress_snapshot().empty();
    }

    std::optional<db::DatabasePool> file_;
};

TEST_F(ManagerTableTest, TableInMemoryAgreesWithTheStoreThroughEveryChange) {
    put("old-queued", S::queued, 1);
    put("old-paused", S::paused, 2);
    put("old-downloading", S::downloading, 3);
    core::Settings settings;
    settings.auto_resume = true;
    make_manager(settings);
    ASSERT_TRUE(manager_->recover_on_start());
    expect_agrees();
    EXPECT_EQ(manager_->list()->at(2).status, S::queued);  // recovered and queued again

    const core::Task a = add("a");
    const core::Task b = add("b");
    const core::Task c = add("c");
    expect_agrees();
    ASSERT_TRUE(manager_->set_priority(b.id, 5));
    ASSERT_TRUE(manager_->pause(a.id));
    expect_agrees();
    ASSERT_TRUE(manager_->resume(a.id));
    ASSERT_TRUE(manager_->cancel(c.id));
    ASSERT_TRUE(manager_->remove("old-paused"));
    expect_agrees();
    EXPECT_EQ(manager_->list()->front().id, b.id);

    // A row changed behind the manager's back is taken up the next time the
    // manager reads it for a change.
    core::Task renamed = *row(c.id);
    renamed.title = "renamed";
    ASSERT_TRUE(sqlite_->update(renamed));
    ASSERT_TRUE(manager_->set_priority(c.id, -1));
    expect_agrees();
    EXPECT_EQ(manager_->find(c.id).value()->title, "renamed");

    // Jobs run every queued task to its end through the same table.
    manager_->start_scheduler();
    ASSERT_TRUE(wait_for([&] { return settled(); }));
    expect_agrees();
    for (const auto& id : {a.id, b.id, std::string("old-queued"), std::string("old-downloading")})
        EXPECT_EQ(status_of(id), S::completed) << id;
}

// With nothing queued the scheduler's ticks touch the store only for the
// counts that changed: no listing, and no write of a row that holds them.
TEST_F(ManagerTableTest, TicksWithNothingQueuedNeitherListNorRewrite) {
    for (int i = 0; i < 5; ++i)
        put("done" + std::to_string(i), S::completed, i);
    core::Settings settings;
    settings.max_concurrent = 2;  // a free slot on every tick
    make_manager(settings);
    Gates gates;
    runner_->set_script(gates.script());
    manager_->start_scheduler();
    const core::Task t = add("running");
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(t.id) == 1; }));
    ASSERT_TRUE(wait_progress_event());

    store_->reset_counts();
    for (int tick = 0; tick < 3; ++tick)
        ASSERT_TRUE(wait_progress_event());
    EXPECT_EQ(store_->calls("list"), 0);
    EXPECT_EQ(store_->calls("list_all"), 0);
    EXPECT_EQ(store_->calls("update_if_status"), 0);
    EXPECT_EQ(store_->calls("update"), 0);

    gates.of(t.id)->open();
    ASSERT_TRUE(wait_status(t.id, S::completed));
}

// Rows a newer version or a damaged file left: listed as failed with our
// text, left exactly as stored by every operation but removal, passed by
// the scheduler while the other tasks run.
TEST_F(ManagerTableTest, UnreadableRowsAreListedPassedByAndRemovable) {
    put("good1", S::queued, 1);
    put("bad-kind", S::queued, 2);
    put("bad-plan", S::queued, 3);
    put("bad-selection", S::paused, 4);
    put("good2", S::queued, 5);
    sql(R"(UPDATE tasks SET plan_json = '{"type":"torrent","magnet":"x"}' WHERE id = 'bad-kind')");
    sql(R"(UPDATE tasks SET plan_json = '{"type":"http","url":' WHERE id = 'bad-plan')");
    sql(R"(UPDATE tasks SET selection_json = '{"variantId":' WHERE id = 'bad-selection')");
    const std::vector<std::string> bad = {"bad-kind", "bad-plan", "bad-selection"};
    std::map<std::string, std::vector<db::Value>> before;
    for (const auto& id : bad)
        before[id] = stored(id);

    make_manager();
    ASSERT_TRUE(manager_->recover_on_start());
    auto listed = manager_->list();
    ASSERT_TRUE(listed) << to_string(listed.error());
    ASSERT_EQ(listed->size(), 5u);
    for (const auto& t : *listed) {
        const bool is_bad = std::ranges::find(bad, t.id) != bad.end();
        EXPECT_EQ(t.unreadable, is_bad) << t.id;
        if (is_bad) {
            EXPECT_EQ(t.status, S::failed) << t.id;
            EXPECT_EQ(t.error, std::string(core::kUnreadableTaskText)) << t.id;
        }
    }

    manager_->start_scheduler();
    for (const auto& id : bad) {
        EXPECT_TRUE(manager_->pause(id));
        // A retry says why it cannot be done instead of doing nothing.
        auto retried = manager_->resume(id);
        ASSERT_FALSE(retried) << id;
        EXPECT_EQ(to_string(retried.error()),
                  "Задачу нельзя повторить: она сохранена в формате, который эта версия не может "
                  "прочитать. Уберите её из списка и добавьте ссылку заново")
            << id;
        EXPECT_TRUE(manager_->set_priority(id, 7));
        EXPECT_TRUE(manager_->cancel(id));
        auto found = manager_->find(id);
        ASSERT_TRUE(found);
        ASSERT_TRUE(*found);
        EXPECT_TRUE((*found)->unreadable);
    }
    ASSERT_TRUE(wait_status("good1", S::completed));
    ASSERT_TRUE(wait_status("good2", S::completed));
    for (const auto& id : bad) {
        EXPECT_EQ(stored(id), before[id]) << id;
        EXPECT_EQ(runner_->runs_of(id), 0) << id;
    }

    drain();
    for (const auto& id : bad) {
        ASSERT_TRUE(manager_->remove(id));
        EXPECT_TRUE(stored(id).empty()) << id;
    }
    std::vector<std::string> removed;
    for (const auto& e : drain()) {
        if (auto* r = std::get_if<TaskEvent::Removed>(&e.event))
            removed.push_back(r->id);
    }
    EXPECT_EQ(removed, bad);
    std::vector<std::string> left;
    const auto rest = manager_->list();
    ASSERT_TRUE(rest);
    for (const auto& t : *rest)
        left.push_back(t.id);
    EXPECT_EQ(left, (std::vector<std::string>{"good1", "good2"}));
    expect_agrees();
}

// A history cleared in one call: each task leaves as remove would take it
// (work folders of unfinished tasks, rows, segments; finished files stay),
// all rows in one transaction and one event, unknown and repeated ids
// included. A store that fails removes none of them and announces nothing.
TEST_F(ManagerTableTest, RemoveManyTakesTasksAsRemoveDoesInOneTransaction) {
    const std::vector<std::pair<std::string, S>> rows = {
        {"done", S::completed}, {"failed", S::failed}, {"canceled", S::canceled},
        {"paused", S::paused},  {"queued", S::queued}, {"bad", S::failed},
        {"kept", S::completed},
    };
    std::map<std::string, std::filesystem::path> work;
    std::int64_t created = 1;
    for (const auto& [id, status] : rows) {
        const core::Task t = put(id, status, created++);
        work[id] = work_dir_path(t.output_path, t.id);
        std::filesystem::create_directories(work[id]);
        std::ofstream(work[id] / "download.part") << "partial";
        std::ofstream(t.output_path) << "finished";
        ASSERT_TRUE(sqlite_->upsert_segment(id, segment(7)));
    }
    sql(R"(UPDATE tasks SET plan_json = '{"type":"http","url":' WHERE id = 'bad')");
    make_manager();  // no scheduler: the queued task stays queued
    ASSERT_TRUE(manager_->list());
    drain();

    // The store fails: every row, folder and table entry stays.
    store_->set_hook([](std::string_view op, const std::string&) -> std::optional<std::string> {
        if (op == "remove_many")
            return "database is locked";
        return std::nullopt;
    });
    auto refused = manager_->remove_many({"done", "failed"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Ошибка базы данных: database is locked");
    EXPECT_TRUE(row("done"));
    EXPECT_TRUE(row("failed"));
    EXPECT_TRUE(drain().empty());
    expect_agrees();
    store_->set_hook(nullptr);
    store_->reset_counts();

    const std::vector<std::string> asked = {"done",   "failed", "canceled", "paused", "nope",
                                            "queued", "bad",    "done",     "failed"};
    ASSERT_TRUE(manager_->remove_many(asked));
    EXPECT_EQ(store_->calls("remove_many"), 1);
    EXPECT_EQ(store_->calls("remove"), 0);
    EXPECT_EQ(store_->calls("get"), 0);

    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TaskEvent::RemovedMany>(events[0].event).ids,
              (std::vector<std::string>{"done", "failed", "canceled", "paused", "queued", "bad"}));
    for (const auto& [id, status] : rows) {
        SCOPED_TRACE(id);
        const bool asked_for = id != "kept";
        EXPECT_EQ(stored(id).empty(), asked_for);
        EXPECT_EQ(sqlite_->segments(id)->empty(), asked_for);
        // As remove: the work folder of an unfinished task goes; a row this
        // version cannot read is not trusted with its folder.
        const bool folder_gone = asked_for && status != S::completed && id != "bad";
        EXPECT_EQ(std::filesystem::exists(work[id]), !folder_gone);
        EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / (id + ".mp4")));
    }
    expect_agrees();
    ASSERT_TRUE(manager_->remove_many({}));
    EXPECT_TRUE(drain().empty());
    // Ids that no task has: nothing to remove, and nothing announced.
    store_->reset_counts();
    ASSERT_TRUE(manager_->remove_many({"nope", "done", "gone"}));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(store_->calls("remove_many"), 0);
    expect_agrees();
}

// "Повторить" on a row this version cannot read, as the first thing after a
// start (the table not read yet): refused with why, the row left as stored.
TEST_F(ManagerTableTest, RetryOfAnUnreadableRowSaysWhyBeforeTheListIsRead) {
    put("bad-plan", S::failed, 1);
    sql(R"(UPDATE tasks SET plan_json = '{"type":"http","url":' WHERE id = 'bad-plan')");
    const auto before = stored("bad-plan");
    make_manager();
    auto retried = manager_->resume("bad-plan");
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind(), DownloadErrorKind::message);
    EXPECT_TRUE(to_string(retried.error()).starts_with("Задачу нельзя повторить: "));
    EXPECT_EQ(stored("bad-plan"), before);
    // An id that is not stored is still no error.
    EXPECT_TRUE(manager_->resume("none"));
}

}  // namespace
}  // namespace rurov::download::testing
