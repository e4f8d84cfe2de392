#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <thread>

#include "file_names.hpp"
#include "manager_fixture.hpp"
#include "work_folder.hpp"

namespace rurov::download::testing {
namespace {

using S = core::TaskStatus;
using rurov::testing::wait_for;

// Runs `act` inside the store's operation `op` on the task `id`, once: the
// first time the operation comes while `when` holds (always, without one).
// The returned flag turns false when `act` has run.
std::shared_ptr<std::atomic<bool>> act_once_in(HookedRepository& store, std::string op,
                                               std::string id, std::function<void()> act,
                                               std::function<bool()> when = {}) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    store.set_hook(
        [=](std::string_view name, const std::string& task) -> std::optional<std::string> {
            if (name == op && task == id && (!when || when()) && armed->exchange(false))
                act();
            return std::nullopt;
        });
    return armed;
}

TEST_F(ManagerTest, RunsATaskToCompletion) {
    make_manager();
    manager_->start_scheduler();
    const core::Task t = add("Film");
    ASSERT_TRUE(wait_status(t.id, S::completed));
    const core::Task done = *row(t.id);
    EXPECT_EQ(done.output_path, t.output_path);
    EXPECT_EQ(done.bytes_done, 1234u);
    EXPECT_EQ(done.bytes_total, 1234u);
    EXPECT_EQ(done.completed_at, clock_->unix_millis());
    EXPECT_FALSE(done.error);
    ASSERT_TRUE(wait_for([&] { return manager_->progress_snapshot().empty(); }));

    // queued (add), downloading (claim), completed (end).
    const auto announced = changed(drain(), t.id);
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[1].status, S::downloading);
    EXPECT_EQ(announced[2], done);
}

// A download folder holding NUL (stored before such folders were refused):
// every system call sees the folder before the NUL, so the job works right
// in it. Cancelling must not take that folder, or the user's files in it.
TEST_F(ManagerTest, CancelLeavesAFolderThatANulCutOffPathNamesAlone) {
    const auto victim = dir_ / "victim";
    std::filesystem::create_directories(victim);
    std::ofstream(victim / "mine.txt") << "x";
    make_manager();
    runner_->set_script(
        [](const JobContext& ctx, const core::Task& task,
           const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            // What the real runner does first.
            auto work = WorkFolder::open(work_dir_path(task.output_path, task.id));
            if (!work)
                return fail(std::move(work.error()));
            Gate never;
            (void)never.wait(ctx.token);
            return fail(DownloadError::stopped());
        });
    manager_->start_scheduler();

    NewTask request = new_task("Film");
    request.download_dir = victim.string() + std::string(1, '\0') + "x";
    auto t = manager_->add_task(std::move(request));
    ASSERT_TRUE(t) << to_string(t.error());
    // The work folder is refused before anything is made: the job fails
    // with the settings' own text, and the cancel that follows removes the
    // task's files without reaching the folder the cut path names.
    ASSERT_TRUE(wait_status(t->id, S::failed));
    EXPECT_EQ(row(t->id)->error,
              "Путь к папке загрузок содержит управляющие символы: такой путь не может быть "
              "использован");
    ASSERT_TRUE(manager_->cancel(t->id));
    ASSERT_TRUE(wait_status(t->id, S::canceled));
    EXPECT_TRUE(std::filesystem::exists(victim / "mine.txt"));
}

// A cancel that comes as the job ends, after its outcome was decided but
// while it is still listed, is told the job will see it: it must still be
// carried out, not lost with the job.
TEST_F(ManagerTest, ACancelAsTheJobEndsIsCarriedOut) {
    make_manager();
    std::atomic<bool> ran{false};
    runner_->set_script(
        [&](const JobContext&, const core::Task&,
            const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            ran = true;
            return fail(DownloadError::other("сломано"));
        });
    const core::Task t = add("late");
    std::atomic<bool> told{false};
    // The job's final write: the task fails, the job is still listed.
    act_once_in(
        *store_, "update_if_status", t.id, [&] { told = manager_->cancel(t.id).has_value(); },
        [&] { return ran.load(); });
    manager_->start_scheduler();
    ASSERT_TRUE(wait_status(t.id, S::canceled));
    EXPECT_TRUE(told);
    store_->set_hook(nullptr);
}

TEST_F(ManagerTest, StartsByPriorityThenAgeUnderTheLimit) {
    core::Settings settings;
    settings.max_concurrent = 1;
    make_manager(settings);
    Gates gates;
    runner_->set_script(gates.script());
    clock_->set_unix_millis(1000);
    const core::Task a = add("A");
    clock_->set_unix_millis(2000);
    const core::Task b = add("B");
    clock_->set_unix_millis(3000);
    const core::Task c = add("C");
    ASSERT_TRUE(manager_->set_priority(c.id, 5));
    ASSERT_TRUE(manager_->set_priority(b.id, 5));

    manager_->start_scheduler();
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(b.id) == 1; }));
    // Nothing else starts while the slot is taken.
    ASSERT_TRUE(wait_progress_event());
    ASSERT_TRUE(wait_progress_event());
    EXPECT_EQ(runner_->calls().size(), 1u);
    gates.of(b.id)->open();
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(c.id) == 1; }));
    EXPECT_EQ(status_of(b.id), S::completed);
    gates.of(c.id)->open();
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(a.id) == 1; }));
    gates.of(a.id)->open();
    ASSERT_TRUE(wait_status(a.id, S::completed));
    EXPECT_EQ(runner_->started_ids(), (std::vector<std::string>{b.id, c.id, a.id}));
}

// Twenty tasks under load; the limit is raised and lowered while jobs run.
TEST_F(ManagerTest, NeverRunsMoreThanMaxConcurrent) {
    core::Settings settings;
    settings.max_concurrent = 3;
    make_manager(settings);
    Gates gates;
    runner_->set_script(gates.script());
    runner_->set_limit(3);
    std::vector<core::Task> tasks;
    for (int i = 0; i < 20; ++i)
        tasks.push_back(add("t" + std::to_string(i)));
    manager_->start_scheduler();
    ASSERT_TRUE(wait_for([&] { return runner_->active() == 3; }));

    std::mt19937 random(7);
    std::set<std::string> released;
    auto release_one = [&] {
        for (const auto& c : runner_->calls()) {
            if (!released.contains(c.task_id)) {
                released.insert(c.task_id);
                gates.of(c.task_id)->open();
                return;
            }
        }
        FAIL() << "nothing to release";
    };
    for (int i = 0; i < 3; ++i)
        release_one();
    ASSERT_TRUE(wait_for([&] { return runner_->calls().size() == 6 && runner_->active() == 3; }));

    // Raised: more start at once, without waiting for a job to end.
    core::Settings raised = settings;
    raised.max_concurrent = 5;
    runner_->set_limit(5);
    manager_->apply_settings(raised);
    ASSERT_TRUE(wait_for([&] { return runner_->active() == 5; }));

    // Lowered while five run (and none can end, so none can start in between):
    // nothing new starts until fewer than two run.
    core::Settings lowered = settings;
    lowered.max_concurrent = 2;
    runner_->set_limit(2);
    manager_->apply_settings(lowered);
    const std::size_t started = runner_->calls().size();
    for (int i = 0; i < 3; ++i)
        release_one();
    ASSERT_TRUE(wait_for([&] { return runner_->active() == 2; }));
    ASSERT_TRUE(wait_progress_event());
    ASSERT_TRUE(wait_progress_event());
    EXPECT_EQ(runner_->calls().size(), started);

    // Drain the rest in random order.
    while (released.size() < tasks.size()) {
        std::vector<std::string> running;
        ASSERT_TRUE(wait_for([&] {
            running.clear();
            for (const auto& c : runner_->calls()) {
                if (!released.contains(c.task_id))
                    running.push_back(c.task_id);
            }
            return running.size() == std::min<std::size_t>(2, tasks.size() - released.size());
        }));
        const auto pick = running[random() % running.size()];
        released.insert(pick);
        gates.of(pick)->open();
    }
    for (const auto& t : tasks)
        ASSERT_TRUE(wait_status(t.id, S::completed)) << t.id;
    EXPECT_EQ(runner_->violations(), 0);
    EXPECT_LE(runner_->max_active(), 5);
}

TEST_F(ManagerTest, PauseResumeCancelAndRemoveARunningJob) {
    make_manager();
    Gates gates;
    runner_->set_script(gates.script());
    manager_->start_scheduler();

    const core::Task t = add("Paused");
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(t.id) == 1; }));
    ASSERT_TRUE(sqlite_->upsert_segment(t.id, segment(5)));
    ASSERT_TRUE(manager_->pause(t.id));
    ASSERT_TRUE(wait_status(t.id, S::paused));
    EXPECT_EQ(sqlite_->segments(t.id)->size(), 1u);  // kept for resuming
    ASSERT_TRUE(manager_->resume(t.id));
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(t.id) == 2; }));

    // Cancel while running: the job removes the work folder and the segments.
    const auto work = work_dir_path(t.output_path, t.id);
    std::filesystem::create_directories(work);
    ASSERT_TRUE(manager_->cancel(t.id));
    ASSERT_TRUE(wait_status(t.id, S::canceled));
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(sqlite_->segments(t.id)->empty());

    // Remove while running: returns once the job has ended, which wrote nothing.
    const core::Task r = add("Removed");
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(r.id) == 1; }));
    drain();
    ASSERT_TRUE(manager_->remove(r.id));
    EXPECT_FALSE(row(r.id));
    for (const auto& p : manager_->progress_snapshot())
        EXPECT_NE(p.id, r.id);
    const auto events = drain();
    EXPECT_TRUE(changed(events, r.id).empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<TaskEvent::Removed>(events.back().event).id, r.id);
}

// Removing many with one of them downloading: the call returns once that
// job has ended, which wrote nothing, and the rest go with it.
TEST_F(ManagerTest, RemoveManyStopsARunningJobAmongThem) {
    make_manager();
    Gates gates;
    runner_->set_script(gates.script());
    const core::Task done = put("done", S::completed);
    manager_->start_scheduler();
    const core::Task running = add("Running");
    ASSERT_TRUE(wait_for([&] { return runner_->runs_of(running.id) == 1; }));
    drain();

    ASSERT_TRUE(manager_->remove_many({done.id, running.id}));
    EXPECT_FALSE(row(done.id));
    EXPECT_FALSE(row(running.id));
    for (const auto& p : manager_->progress_snapshot())
        EXPECT_NE(p.id, running.id);
    const auto events = drain();
    EXPECT_TRUE(changed(events, running.id).empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<TaskEvent::RemovedMany>(events.back().event).ids,
              (std::vector<std::string>{done.id, running.id}));
    EXPECT_EQ(runner_->runs_of(running.id), 1);
}

// Quitting with downloads running: the running jobs stop as paused with
// their segments, come back queued for the next start, and nothing else
// starts meanwhile; a job that does not stop in time is left as it is.
TEST_F(ManagerTest, HoldForExitQueuesStoppedJobsAndStartsNoOther) {
    core::Settings settings;
    settings.max_concurrent = 2;
    make_manager(settings);
    Gates gates;
    std::atomic<bool> stubborn_stop{false};
    runner_->set_script(
        [&](const JobContext& ctx, const core::Task& task, const core::DownloadPlan& plan) {
            if (task.title != "Stubborn")
                return gates.script()(ctx, task, plan);
            // Ignores its stop token until the test lets it go.
            while (!stubborn_stop)
                std::this_thread::sleep_for(5ms);
            return Result<std::filesystem::path, DownloadError>(fail(DownloadError::stopped()));
        });
    manager_->start_scheduler();
    const core::Task a = add("Running");
    const core::Task s = add("Stubborn");
    ASSERT_TRUE(
        wait_for([&] { return runner_->runs_of(a.id) == 1 && runner_->runs_of(s.id) == 1; }));
    const core::Task waiting = add("Waiting");
    ASSERT_TRUE(sqlite_->upsert_segment(a.id, segment(5)));

    const std::vector<std::string> queued = manager_->hold_for_exit(300ms);
    EXPECT_EQ(queued, std::vector<std::string>{a.id});
    EXPECT_EQ(row(a.id)->status, S::queued);
    EXPECT_EQ(sqlite_->segments(a.id)->size(), 1u);  // kept for going on
    EXPECT_EQ(row(s.id)->status, S::downloading);    // the start-up recovery's
    EXPECT_EQ(row(waiting.id)->status, S::queued);

    // A slot is free and two tasks are queued, but nothing starts any more.
    manager_->wake();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(runner_->runs_of(a.id), 1);
    EXPECT_EQ(runner_->runs_of(waiting.id), 0);
    stubborn_stop = true;
    ASSERT_TRUE(wait_status(s.id, S::paused));
}

// The scheduler starts a queued task just as the user pauses or cancels it:
// the store read finds it downloading, and the job must be stopped.
TEST_F(ManagerTest, PauseOrCancelRacingTheSchedulerStopsTheJob) {
    for (const auto& [op, expected] :
         {std::pair{"pause", S::paused}, std::pair{"cancel", S::canceled}}) {
        SCOPED_TRACE(op);
        make_manager();
        Gates gates;
        runner_->set_script(gates.script());
        const core::Task t = add(op);
        // The operation's first read: let the scheduler start the job now.
        act_once_in(*store_, "get", t.id, [&] {
            manager_->start_scheduler();
            EXPECT_TRUE(wait_for([&] { return runner_->runs_of(t.id) == 1; }));
        });
        ASSERT_TRUE(std::string(op) == "pause" ? manager_->pause(t.id) : manager_->cancel(t.id));
        store_->set_hook(nullptr);
        ASSERT_TRUE(wait_status(t.id, expected));
        ASSERT_TRUE(wait_for([&] { return manager_->progress_snapshot().empty(); }));
        drop_manager();
    }
}

// The scheduler would start a queued task while it is being removed: it must
// not, so the row and folder are never deleted under a live job.
TEST_F(ManagerTest, RemovalRacingTheSchedulerNeverStartsTheTask) {
    core::Settings settings;
    settings.max_concurrent = 2;
    make_manager(settings);
    Gates gates;
    runner_->set_script(gates.script());
    const core::Task doomed = add("doomed");
    ASSERT_TRUE(manager_->set_priority(doomed.id, 10));
    const core::Task other = add("other");
    act_once_in(*store_, "get", doomed.id, [&] {
        manager_->start_scheduler();
        // The scheduler passes over the task being removed.
        EXPECT_TRUE(wait_for([&] { return runner_->runs_of(other.id) == 1; }));
    });
    ASSERT_TRUE(manager_->remove(doomed.id));
    store_->set_hook(nullptr);
    EXPECT_FALSE(row(doomed.id));
    ASSERT_TRUE(wait_progress_event());
    EXPECT_EQ(runner_->runs_of(doomed.id), 0);
}

// Many rounds of operations thrown at tasks while the scheduler starts them;
// afterwards every task rests in a state that matches what ran.
TEST_F(ManagerTest, OperationsRacingTheSchedulerSettle) {
    core::Settings settings;
    settings.max_concurrent = 4;
    make_manager(settings);
    Gates gates;  // never opened: runs end only when stopped
    runner_->set_script(gates.script());
    manager_->start_scheduler();
    std::mt19937 random(11);
    std::vector<std::string> ids;
    for (int round = 0; round < 40; ++round) {
        const core::Task t = add("race");
        ids.push_back(t.id);
        switch (random() % 3) {
            case 0:
                ASSERT_TRUE(manager_->pause(t.id));
                break;
            case 1:
                ASSERT_TRUE(manager_->cancel(t.id));
                break;
            default:
                ASSERT_TRUE(manager_->remove(t.id));
        }
    }
    ASSERT_TRUE(wait_for([&] { return manager_->progress_snapshot().empty(); }));
    for (const auto& id : ids) {
        const auto s = status_of(id);
        EXPECT_TRUE(!s || *s == S::paused || *s == S::canceled) << id;
    }
    EXPECT_EQ(runner_->active(), 0);
}

TEST_F(ManagerTest, RetriesRetryableFailuresAfter5_15_30Bases) {
    make_manager({}, 1s);
    std::atomic<int> run{0};
    const std::vector<DownloadError> failures = {
        DownloadError::http_status(503), DownloadError::http_status(503),
        DownloadError::http_status(429), DownloadError::http_status(503)};
    runner_->set_script(
        [&](const JobContext&, const core::Task&,
            const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            return fail(failures[run++]);
        });
    manager_->start_scheduler();
    const core::Task t = add();
    std::size_t waits = 0;
    for (const auto wait : {5s, 15s, 30s}) {
        ++waits;
        ASSERT_TRUE(
            wait_for([&] { return clock_->sleepers() == 1 && clock_->sleeps().size() == waits; }));
        EXPECT_EQ(clock_->sleeps().back(), wait);
        clock_->advance(wait);
    }
    ASSERT_TRUE(wait_status(t.id, S::failed));
    EXPECT_EQ(run.load(), 4);
    EXPECT_EQ(row(t.id)->error, "Сервер ответил ошибкой HTTP 503");
}

TEST_F(ManagerTest, FinalFailuresAreNotRetried) {
    make_manager();
    manager_->start_scheduler();
    const std::vector<DownloadError> finals = {
        DownloadError::http_status(404),
        DownloadError::database("locked"),
        DownloadError::drm(core::DrmSystem::widevine),
        DownloadError::other("Источник не поддерживается"),
        DownloadError::no_range_support(),
        DownloadError::message("yt-dlp завершился, но не сообщил итоговый файл")};
    for (const auto& error : finals) {
        runner_->set_script(
            [&](const JobContext&, const core::Task&,
                const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
                return fail(error);
            });
        const core::Task t = add();
        ASSERT_TRUE(wait_status(t.id, S::failed));
        EXPECT_EQ(runner_->runs_of(t.id), 1);
        EXPECT_EQ(row(t.id)->error, to_string(error));
    }
    EXPECT_TRUE(clock_->sleeps().empty());
}

// A download folder that cannot be made because a file stands in its path:
// no wait mends that, so the task fails at its first run instead of after a
// minute and a half of retries.
TEST_F(ManagerTest, AWriteFailureThatCannotHealFailsAtOnce) {
    make_manager({}, 1s);
    std::ofstream(dir_ / "a-file") << "x";
    runner_->set_script(
        [](const JobContext& ctx, const core::Task& task,
           const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            auto work = WorkFolder::open(work_dir_path(task.output_path, task.id));
            if (!work)
                return fail(std::move(work.error()));
            return TestRunner::finish(ctx, task);
        });
    manager_->start_scheduler();
    NewTask request = new_task("Film");
    request.download_dir = (dir_ / "a-file" / "Видео").string();
    auto t = manager_->add_task(std::move(request));
    ASSERT_TRUE(t) << to_string(t.error());
    ASSERT_TRUE(wait_status(t->id, S::failed));
    EXPECT_EQ(runner_->runs_of(t->id), 1);
    // The folder gets the settings' own check before anything is made.
    EXPECT_EQ(row(t->id)->error,
              "Папка загрузок недоступна: в пути стоит файл там, где должна быть папка");
    EXPECT_TRUE(clock_->sleeps().empty());

    // A full disk stays full while the job waits: it fails at once too.
    runner_->set_script([](const JobContext&, const core::Task&, const core::DownloadPlan&)
                            -> Result<std::filesystem::path, DownloadError> {
        return fail(download_error_from_io(std::make_error_code(std::errc::no_space_on_device)));
    });
    const core::Task full = add();
    ASSERT_TRUE(wait_status(full.id, S::failed));
    EXPECT_EQ(runner_->runs_of(full.id), 1);
    EXPECT_EQ(row(full.id)->error, "Ошибка записи файла: на диске не осталось места");
    EXPECT_TRUE(clock_->sleeps().empty());

    // A failure of the device itself may pass: that one is still retried.
    runner_->set_script(
        [](const JobContext&, const core::Task&,
           const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            return fail(download_error_from_io(std::make_error_code(std::errc::io_error)));
        });
    const core::Task broken = add();
    ASSERT_TRUE(wait_for([&] { return clock_->sleepers() == 1; }));
    EXPECT_EQ(clock_->sleeps().back(), 5s);
    ASSERT_TRUE(manager_->pause(broken.id));
    ASSERT_TRUE(wait_status(broken.id, S::paused));
}

TEST_F(ManagerTest, PauseOrCancelDuringARetryWaitEndsItAtOnce) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        make_manager({}, 1s);
        runner_->set_script(
            [](const JobContext&, const core::Task&,
               const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
                return fail(DownloadError::network("Сетевая ошибка"));
            });
        manager_->start_scheduler();
        const core::Task t = add();
        ASSERT_TRUE(sqlite_->upsert_segment(t.id, segment(5)));
        const auto work = work_dir_path(t.output_path, t.id);
        std::filesystem::create_directories(work);
        ASSERT_TRUE(wait_for([&] { return clock_->sleepers() == 1; }));
        ASSERT_TRUE(cancel ? manager_->cancel(t.id) : manager_->pause(t.id));
        ASSERT_TRUE(wait_status(t.id, cancel ? S::canceled : S::paused))
            << core::task_status_word(*status_of(t.id)) << " runs " << runner_->runs_of(t.id)
            << " sleepers " << clock_->sleepers() << " jobs "
            << manager_->progress_snapshot().size();
        EXPECT_EQ(runner_->runs_of(t.id), 1);
        EXPECT_EQ(std::filesystem::exists(work), !cancel);
        EXPECT_EQ(sqlite_->segments(t.id)->size(), cancel ? 0u : 1u);
        ASSERT_TRUE(wait_for([&] { return manager_->progress_snapshot().empty(); }));
        drop_manager();
    }
}

TEST_F(ManagerTest, ExpiredLinkIsResolvedAgainOnceWithoutProgress) {
    for (const std::uint16_t status : {403, 410}) {
        SCOPED_TRACE(status);
        make_manager();
        std::atomic<int> runs{0};
        runner_->set_script(
            [&](const JobContext&, const core::Task&,
                const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
                ++runs;
                return fail(DownloadError::link_expired(status));
            });
        manager_->start_scheduler();
        const int resolved = reresolver_->calls();
        const core::Task t = add();
        ASSERT_TRUE(wait_status(t.id, S::failed));
        EXPECT_EQ(runs.load(), 2);
        EXPECT_EQ(reresolver_->calls() - resolved, 1);
        // The fresh plan was stored.
        EXPECT_NE(row(t.id)->plan, t.plan);
        EXPECT_EQ(row(t.id)->error,
                  status == 410 ? "Ссылка на видео устарела"
                                : "Доступ запрещён (HTTP 403): сервер не отдаёт файл даже по "
                                  "обновлённой ссылке");
        drop_manager();
    }
}

TEST_F(ManagerTest, ExpiredLinkWithProgressIsResolvedAgainEachTime) {
    make_manager();
    std::atomic<int> runs{0};
    std::vector<core::DownloadPlan> plans;
    std::mutex plans_mutex;
    runner_->set_script(
        [&](const JobContext& ctx, const core::Task& task,
            const core::DownloadPlan& plan) -> Result<std::filesystem::path, DownloadError> {
            {
                std::lock_guard lock(plans_mutex);
                plans.push_back(plan);
            }
            if (++runs < 4) {
                ctx.progress->bytes_done += 100;  // progress before the link expires again
                return fail(DownloadError::link_expired(403));
            }
            return TestRunner::finish(ctx, task);
        });
    manager_->start_scheduler();
    const core::Task t = add();
    ASSERT_TRUE(wait_status(t.id, S::completed));
    EXPECT_EQ(reresolver_->calls(), 3);
    ASSERT_EQ(plans.size(), 4u);
    EXPECT_EQ(plans[0], *t.plan);
    EXPECT_EQ(plans[3], http_plan("https://cdn.example/fresh-3"));
}

TEST_F(ManagerTest, TaskWithoutPlanIsResolvedBeforeItsFirstRun) {
    make_manager();
    runner_->set_script(
        [&](const JobContext&, const core::Task&,
            const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            return fail(DownloadError::link_expired(403));
        });
    manager_->start_scheduler();
    const core::Task t = add("imported", std::nullopt);
    ASSERT_TRUE(wait_status(t.id, S::failed));
    EXPECT_EQ(reresolver_->calls(), 1);
    EXPECT_EQ(runner_->runs_of(t.id), 1);
    ASSERT_EQ(runner_->calls().size(), 1u);
    EXPECT_EQ(runner_->calls()[0].plan, http_plan("https://cdn.example/fresh-1"));

    // A failing re-analysis fails the task with its text.
    reresolver_->fail_with(DownloadError::other("Источник не поддерживается: нет видео"));
    const core::Task u = add("imported", std::nullopt);
    ASSERT_TRUE(wait_status(u.id, S::failed));
    EXPECT_EQ(row(u.id)->error, "Источник не поддерживается: нет видео");
    EXPECT_EQ(runner_->runs_of(u.id), 0);
}

TEST_F(ManagerTest, ProgressIsWrittenBroadcastAndProcessingReported) {
    make_manager();
    Gates gates;
    std::atomic<bool> half{false};
    runner_->set_script(
        [&](const JobContext& ctx, const core::Task& task,
            const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            ctx.progress->bytes_total = 1000;
            ctx.progress->bytes_done = 400;
            half = true;
            if (!gates.of("download")->wait(ctx.token))
                return fail(DownloadError::stopped());
            enter_processing(ctx);
            enter_processing(ctx);  // reported once all the same
            ctx.progress->set_stage(core::JobStage::convert);
            if (!gates.of("convert")->wait(ctx.token))
                return fail(DownloadError::stopped());
            return TestRunner::finish(ctx, task, 999);
        });
    manager_->start_scheduler();
    const core::Task t = add();
    ASSERT_TRUE(wait_for([&] { return half.load(); }));

    // Ticks write the byte counts and broadcast the snapshot.
    ASSERT_TRUE(wait_for([&] { return row(t.id)->bytes_done == 400; }));
    EXPECT_EQ(row(t.id)->bytes_total, 1000u);
    EXPECT_EQ(row(t.id)->status, S::downloading);
    bool seen = false;
    ASSERT_TRUE(wait_for([&] {
        auto r = events_->recv_for(50ms);
        if (r.index() != 0)
            return false;
        if (auto* p = std::get_if<TaskEvent::Progress>(&std::get<0>(r).event)) {
            EXPECT_EQ(p->items.size(), 1u);
            seen = !p->items.empty() && p->items[0].id == t.id && p->items[0].bytes_done == 400 &&
                   p->items[0].bytes_total == 1000u;
        }
        return seen;
    }));

    ASSERT_TRUE(manager_->set_priority(t.id, 9));  // kept by the final write
    gates.of("download")->open();
    ASSERT_TRUE(wait_status(t.id, S::processing));
    // The row is written before the table is told: on a busy machine the
    // table may follow a moment later.
    ASSERT_TRUE(wait_for([&] {
        const auto listed = manager_->find(t.id);
        return listed && *listed && (*listed)->status == S::processing;
    }));
    const auto snapshot = manager_->progress_snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].stage, ProgressStage::convert);
    gates.of("convert")->open();
    ASSERT_TRUE(wait_status(t.id, S::completed));
    EXPECT_EQ(row(t.id)->bytes_done, 999u);
    EXPECT_EQ(row(t.id)->priority, 9);
    const auto announced = changed(drain(), t.id);
    ASSERT_FALSE(announced.empty());
    std::vector<core::Task> processing;
    std::ranges::copy_if(announced, std::back_inserter(processing),
                         [](const core::Task& x) { return x.status == S::processing; });
    ASSERT_EQ(processing.size(), 1u);
    EXPECT_EQ(processing[0].bytes_done, 400u);
    EXPECT_EQ(processing[0].bytes_total, 1000u);
}

TEST_F(ManagerTest, ClaimLeavesATaskAloneThatIsNoLongerQueued) {
    make_manager();
    const core::Task t = add();
    // Just before the job's claim reads the row, the user pauses it.
    const auto armed = act_once_in(
        *store_, "get", t.id,
        [&] {
            core::Task paused = *sqlite_->get(t.id).value();
            paused.status = S::paused;
            EXPECT_TRUE(sqlite_->update(paused));
        },
        [&] { return runner_->calls().empty(); });
    manager_->start_scheduler();
    ASSERT_TRUE(wait_for([&] { return !armed->load(); }));
    ASSERT_TRUE(wait_for([&] { return manager_->progress_snapshot().empty(); }));
    EXPECT_EQ(status_of(t.id), S::paused);
    EXPECT_EQ(runner_->runs_of(t.id), 0);
}

TEST_F(ManagerTest, ManagerGoesAwayWithItsSchedulerAndJobs) {
    make_manager();
    manager_->start_scheduler();
    const core::Task t = add();
    ASSERT_TRUE(wait_status(t.id, S::completed));
    std::weak_ptr<DownloadManager> weak = manager_;
    manager_.reset();
    EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
    // The channel closes with the manager.
    drain();
    EXPECT_TRUE(std::holds_alternative<sync::Closed>(events_->recv_for(1s)));
}

}  // namespace
}  // namespace rurov::download::testing
