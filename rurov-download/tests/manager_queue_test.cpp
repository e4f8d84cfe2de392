/*
 * Checks how the manager's queue operations change a task's stored row, its work folder and the
 * events announced for it. Tests that need rows seed them with put or add, call one manager
 * operation, then compare what row reads back with what drain hands over. Draining also empties
 * the collected events, so a drain just before an operation ties the next batch to that operation
 * alone. No scheduler is started here, so a status changes only through a direct call. Store
 * failures and lost update races are staged through the hook and the always_miss switch on store_.
 */
#include <gtest/gtest.h>

#include "file_names.hpp"
#include "manager_fixture.hpp"

namespace rurov::download::testing {
namespace {

using S = core::TaskStatus;

TEST_F(ManagerTest, AddTaskStoresAnnouncesAndNamesTheTask) {
    make_manager();
    // The clock supplies both the timestamps and the front of the id. 255 is ff in hex, and a
    // four-digit sequence number follows, so the two tasks get ff0000 and ff0001 within the same
    // millisecond.
    clock_->set_unix_millis(255);
    const core::Task first = add("12:30 news?");
    const core::Task second = add("");
    EXPECT_EQ(first.id, "ff0000");
    EXPECT_EQ(second.id, "ff0001");
    // The file name is cleaned while the title is not: the colon becomes a dash and the question
    // mark is dropped. An empty title falls back to video.mp4.
    EXPECT_EQ(first.output_path, (dir_ / "out" / "12-30 news.mp4").string());
    EXPECT_EQ(second.output_path, (dir_ / "out" / "video.mp4").string());
    EXPECT_EQ(first.title, "12:30 news?");  // stored uncleaned
    EXPECT_EQ(first.status, S::queued);
    EXPECT_EQ(first.created_at, 255);
    EXPECT_EQ(first.updated_at, 255);
    EXPECT_EQ(row(first.id), first);

    const auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(changed(events, first.id), std::vector<core::Task>{first});

    // A failed insert: Database error, no event, and the sequence number is used up.
    store_->set_hook([](std::string_view op, const std::string&) -> std::optional<std::string> {
        // The hook sees the name of each store operation. Returning a text makes that operation
        // fail with it, and returning nullopt lets it go ahead.
        if (op == "insert")
            return "disk I/O error";
        return std::nullopt;
    });
    auto failed = manager_->add_task(new_task());
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "Ошибка базы данных: disk I/O error");
    EXPECT_TRUE(drain().empty());
    store_->set_hook(nullptr);
    // The clock still reads 255 and the failed insert took ff0002, so this task gets 0003. A
    // number is never handed out twice, even when its row was not stored.
    EXPECT_EQ(add().id, "ff0003");
}

// Every queue operation on a task without a job, in every status.
TEST_F(ManagerTest, OperationsInEveryStatusWithoutAJob) {
    struct Case {
        const char* op;
        S before;
        std::optional<S> after;  // none: the row is gone
        bool folder_removed;
    };
    // In these rows pause moves only a queued task, resume moves whatever is neither queued,
    // completed nor canceled, and cancel moves whatever is neither completed nor canceled. The
    // work folder goes with cancel and with remove, except for a completed task.
    const std::vector<Case> cases = {
        {"pause", S::queued, S::paused, false},
        {"pause", S::paused, S::paused, false},
        {"pause", S::failed, S::failed, false},
        {"pause", S::completed, S::completed, false},
        {"pause", S::canceled, S::canceled, false},
        {"pause", S::downloading, S::downloading, false},
        {"resume", S::paused, S::queued, false},
        {"resume", S::failed, S::queued, false},
        {"resume", S::queued, S::queued, false},
        {"resume", S::completed, S::completed, false},
        {"resume", S::canceled, S::canceled, false},
        // A row left downloading or processing with no job behind it.
        {"resume", S::downloading, S::queued, false},
        {"resume", S::processing, S::queued, false},
        {"cancel", S::queued, S::canceled, true},
        {"cancel", S::paused, S::canceled, true},
        {"cancel", S::failed, S::canceled, true},
        {"cancel", S::completed, S::completed, false},
        {"cancel", S::canceled, S::canceled, false},
        {"cancel", S::downloading, S::canceled, true},
        {"cancel", S::processing, S::canceled, true},
        {"remove", S::queued, std::nullopt, true},
        {"remove", S::paused, std::nullopt, true},
        {"remove", S::failed, std::nullopt, true},
        {"remove", S::canceled, std::nullopt, true},
        {"remove", S::downloading, std::nullopt, true},
        {"remove", S::completed, std::nullopt, false},
    };
    make_manager();  // no scheduler: nothing starts
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " from " + std::string(core::task_status_word(c.before)));
        // A fresh id for every case keeps rows, segments and work folders of earlier cases out of
        // the way, since they all share one store and one output directory.
        const core::Task t = put("t" + std::to_string(n++), c.before);
        const auto work = work_dir_path(t.output_path, t.id);
        std::filesystem::create_directories(work);
        std::ofstream(work / "download.part") << "partial";
        std::ofstream(t.output_path) << "finished";
        ASSERT_TRUE(sqlite_->upsert_segment(t.id, segment(7)));
        // Throws away anything announced during the setup, so that the event counts below belong
        // to the one operation under test.
        drain();

        Status<DownloadError> result;
        const std::string op = c.op;
        if (op == "pause")
            result = manager_->pause(t.id);
        if (op == "resume")
            result = manager_->resume(t.id);
        if (op == "cancel")
            result = manager_->cancel(t.id);
        if (op == "remove")
            result = manager_->remove(t.id);
        // An operation that does not apply to the current status, such as pausing a completed
        // task, still succeeds. It just changes nothing.
        ASSERT_TRUE(result) << to_string(result.error());

        const auto stored = row(t.id);
        const auto events = drain();
        if (!c.after) {
            EXPECT_FALSE(stored);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(std::get<TaskEvent::Removed>(events[0].event).id, t.id);
        } else {
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->status, *c.after);
            const auto announced = changed(events, t.id);
            if (*c.after == c.before) {
                // The whole row is compared, updated_at included, so an operation that has nothing
                // to do must not even touch the timestamp.
                EXPECT_EQ(*stored, t);
                EXPECT_TRUE(events.empty());
            } else {
                // A real change is announced once, and the event carries the same row that was
                // stored, so a listener need not read the store again.
                ASSERT_EQ(announced.size(), 1u);
                EXPECT_EQ(announced[0], *stored);
                EXPECT_EQ(stored->updated_at, clock_->unix_millis());
                // Going back to queued clears an old error, while any other change keeps it. A
                // failed task with an error therefore loses it on resume and still has it after
                // cancel.
                EXPECT_EQ(stored->error.has_value(), *c.after != S::queued && t.error.has_value());
            }
            const auto segments = sqlite_->segments(t.id);
            ASSERT_TRUE(segments);
            // Segment records go exactly when the work folder goes. Records outliving the folder
            // would describe partial bytes that are no longer on disk.
            EXPECT_EQ(segments->empty(), c.folder_removed);
        }
        EXPECT_EQ(std::filesystem::exists(work), !c.folder_removed);
        EXPECT_TRUE(std::filesystem::exists(t.output_path));  // a finished file is never removed
    }
}

// An unknown id counts as success for all five operations. Only remove announces something, so a
// listener still showing that id can drop it.
TEST_F(ManagerTest, UnknownIdsChangeNothingButRemovalIsAnnounced) {
    make_manager();
    EXPECT_TRUE(manager_->pause("nope"));
    EXPECT_TRUE(manager_->resume("nope"));
    EXPECT_TRUE(manager_->cancel("nope"));
    EXPECT_TRUE(manager_->set_priority("nope", 5));
    EXPECT_TRUE(manager_->remove("nope"));
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TaskEvent::Removed>(events[0].event).id, "nope");
}

TEST_F(ManagerTest, PriorityChangesInAnyStatusAndKeepsTheStatus) {
    make_manager();
    for (const auto& [id, status] : {std::pair{"c", S::completed}, std::pair{"f", S::failed}}) {
        put(id, status);
        // The extremes of the 64-bit range must come back unchanged, which rules out clamping or
        // narrowing on the way to the row and back.
        for (const std::int64_t p : {std::int64_t{-7}, std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()}) {
            ASSERT_TRUE(manager_->set_priority(id, p));
            EXPECT_EQ(row(id)->priority, p);
            EXPECT_EQ(row(id)->status, status);
        }
    }
    // Two tasks times three priorities gives six events: a priority change is announced even when
    // the task is already completed or failed.
    EXPECT_EQ(drain().size(), 6u);
}

TEST_F(ManagerTest, GuardedUpdateGivesUpAfterEightMisses) {
    make_manager();
    put("a", S::queued);
    // Makes every conditional update report that the row's status no longer matched, as if another
    // writer kept getting in first.
    store_->always_miss = true;
    store_->reset_counts();
    auto r = manager_->pause("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()),
              "Ошибка базы данных: Не удалось сохранить задачу: её состояние постоянно меняется");
    // Each attempt reads the row afresh and then tries the conditional write, so eight attempts
    // cost eight reads and eight writes. After that the manager returns an error instead of
    // looping forever, and announces nothing.
    EXPECT_EQ(store_->calls("get"), 8);
    EXPECT_EQ(store_->calls("update_if_status"), 8);
    EXPECT_TRUE(drain().empty());
    store_->always_miss = false;

    // A store failure on the first read: one read, no write.
    store_->reset_counts();
    store_->set_hook([](std::string_view op, const std::string&) -> std::optional<std::string> {
        // Only a missed update is worth another attempt. An error from the read itself ends the
        // operation at once, before any write.
        if (op == "get")
            return "database is locked";
        return std::nullopt;
    });
    r = manager_->set_priority("a", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "Ошибка базы данных: database is locked");
    EXPECT_EQ(store_->calls("get"), 1);
    EXPECT_EQ(store_->calls("update_if_status"), 0);
}

TEST_F(ManagerTest, RemovalThatFailsInTheStoreIsNotAnnounced) {
    make_manager();
    put("a", S::paused);
    store_->set_hook([](std::string_view op, const std::string&) -> std::optional<std::string> {
        if (op == "remove")
            return "disk full";
        return std::nullopt;
    });
    auto r = manager_->remove("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "Ошибка базы данных: disk full");
    // The event depends on the store having removed the row. Announcing earlier would make
    // listeners drop a task that is still stored.
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(row("a"));
}

TEST_F(ManagerTest, RecoveryPausesInterruptedTasksAndQueuesThemWithAutoResume) {
    for (const bool auto_resume : {false, true}) {
        SCOPED_TRACE(auto_resume);
        // Rows from the first pass stay in the store for the second, so the prefix keeps the ids
        // of the two passes apart.
        const std::string p = auto_resume ? "on-" : "off-";
        put(p + "d", S::downloading);
        put(p + "p", S::processing);
        put(p + "q", S::queued);
        core::Task failed_before = put(p + "f", S::failed);
        // An interrupted task that had failed before keeps no error once queued.
        core::Task with_error = put(p + "e", S::downloading);
        with_error.error = "old";
        ASSERT_TRUE(sqlite_->update(with_error));

        core::Settings settings;
        settings.auto_resume = auto_resume;
        make_manager(settings);
        ASSERT_TRUE(manager_->recover_on_start());
        const S expected = auto_resume ? S::queued : S::paused;
        EXPECT_EQ(status_of(p + "d"), expected);
        EXPECT_EQ(status_of(p + "p"), expected);
        EXPECT_EQ(status_of(p + "e"), expected);
        // Pausing keeps the old error text, while queueing again clears it, the same rule that
        // resume follows.
        EXPECT_EQ(row(p + "e")->error.has_value(), !auto_resume);
        EXPECT_EQ(status_of(p + "q"), S::queued);
        EXPECT_EQ(row(p + "f"), failed_before);
        // With auto-resume, the three interrupted tasks d, p and e are each announced as they are
        // queued again. Rows the first pass left paused add no events, so auto-resume does not
        // reach tasks that were already paused. Without it, the tasks are paused silently.
        EXPECT_EQ(drain().size(), auto_resume ? 3u : 0u);
        // Everything left running is now queued or paused.
        ASSERT_TRUE(manager_->recover_on_start());
        drop_manager();
    }
}

// An earlier build kept a stream's estimated size in its row, where the page
// reads a row's size as exact. Started again, a task that has not completed
// and whose size only a stream's pieces or yt-dlp's estimate could give
// keeps its bytes and drops that size; a file's stated length and a
// finished task's size stay.
TEST_F(ManagerTest, RecoveryDropsASizeThatOnlyAnEstimateGave) {
    core::HlsPlan hls_plan;
    hls_plan.playlist_url = "https://cdn.example/a.m3u8";
    const core::DownloadPlan hls = hls_plan;
    const core::DownloadPlan dash = core::DashPlan{};
    const core::DownloadPlan ytdlp = core::YtDlpPlan{};
    struct Case {
        const char* id;
        S status;
        std::optional<core::DownloadPlan> plan;
        bool keeps;
    };
    const Case cases[] = {
        {"hls-paused", S::paused, hls, false},
        {"hls-interrupted", S::downloading, hls, false},
        {"dash-failed", S::failed, dash, false},
        {"dash-queued", S::queued, dash, false},
        {"ytdlp-paused", S::paused, ytdlp, false},
        {"hls-completed", S::completed, hls, true},
        {"http-paused", S::paused, http_plan(), true},
        {"no-plan-paused", S::paused, std::nullopt, true},
    };
    for (const auto& c : cases) {
        core::Task t = put(c.id, c.status);
        t.plan = c.plan;
        // The two counts differ by one byte, so a check cannot pass by mixing up the bytes done
        // with the total.
        t.bytes_done = 1'313'968;
        t.bytes_total = 1'313'969;
        ASSERT_TRUE(sqlite_->update(t));
    }
    make_manager();
    ASSERT_TRUE(manager_->recover_on_start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto r = row(c.id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes_done, 1'313'968u);
        EXPECT_EQ(r->bytes_total, c.keeps ? std::optional<std::uint64_t>(1'313'969) : std::nullopt);
        // The table the page's list is written from says the same.
        const auto held = manager_->find(c.id);
        // find has two layers: the outer result says whether the lookup worked, the inner one
        // whether such a task exists. Both must hold before the task is read.
        ASSERT_TRUE(held && *held);
        EXPECT_EQ((*held)->bytes_total, r->bytes_total);
    }
}

TEST_F(ManagerTest, RecoveryReportsAStoreFailure) {
    make_manager();
    store_->set_hook([](std::string_view op, const std::string&) -> std::optional<std::string> {
        // Fails the store step that handles interrupted rows. Recovery must hand this error to its
        // caller with the store's text intact, not report a successful start.
        if (op == "recover_interrupted")
            return "no such table: tasks";
        return std::nullopt;
    });
    auto r = manager_->recover_on_start();
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "Ошибка базы данных: no such table: tasks");
}

TEST_F(ManagerTest, ApplySettingsChangesLimitsAndTheRateLimiter) {
    make_manager();
    core::Settings s;
    s.speed_limit_kbps = 100;
    s.max_concurrent = 7;
    s.connections_per_task = 4;
    s.auto_resume = true;
    manager_->apply_settings(s);
    // The speed setting is converted from kilobytes to bytes: 100 times 1024 is 102400. The
    // manager's limits and the rate limiter must show the same figure.
    EXPECT_EQ(manager_->limits(), (ManagerLimits{102400, 7, 4, true}));
    EXPECT_EQ(limiter_->current_limit(), 102400u);
    // An unset speed means no limit, so the limiter must end up with no value rather than zero or
    // the previous 102400.
    s.speed_limit_kbps.reset();
    manager_->apply_settings(s);
    EXPECT_EQ(limiter_->current_limit(), std::nullopt);
}

}  // namespace
}  // namespace rurov::download::testing
