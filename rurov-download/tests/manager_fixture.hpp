/*
 * Puts a download manager on a real SQLite store while the test controls what surrounds it: store
 * failures, run outcomes, re-resolved plans and time. Calls from the manager reach the database
 * through the hooked store, while the fixture's own reads and direct writes go to the SQLite
 * repository underneath and so trigger no hook. Runs end up in the test runner, whose script
 * usually blocks on gates that the test opens one by one. A test calls make_manager first, adds
 * tasks, starts the scheduler, then polls rows or reads events. The fakes are used from several
 * threads, so each guards its state with its own mutex.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manual_clock.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download::testing {

using namespace std::chrono_literals;

// The real SQLite store with hooks: a test can make an operation fail, make
// the compare-and-set keep missing, run code before a read, and count calls.
class HookedRepository final : public core::TaskRepository {
  public:
    // Shares the inner repository, so a test can keep its own pointer to it and reach the same
    // rows without passing the hook or the counters.
    explicit HookedRepository(std::shared_ptr<core::TaskRepository> inner)
        : inner_(std::move(inner)) {}

    using Hook =
        std::function<std::optional<std::string>(std::string_view op, const std::string& id)>;
    // Called before every operation with its name ("get", "update_if_status",
    // ...) and the task id (empty when the operation has none). A returned
    // text makes the operation fail with it. Empty: no hook.
    void set_hook(Hook hook) {
        // The lock lets a test swap the hook while other threads use the store. A null hook clears
        // it. An operation that has already copied the old hook may still run it after this
        // returns.
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // When set, update_if_status reports that no row changed, without writing.
    std::atomic<bool> always_miss{false};

    // An operation that was never called reads as 0, because the map lookup inserts a zero entry;
    // this is also why the method cannot be const.
    int calls(std::string_view op) {
        std::lock_guard lock(mutex_);
        return counts_[std::string(op)];
    }
    void reset_counts() {
        std::lock_guard lock(mutex_);
        counts_.clear();
    }

    // The overrides share one pattern: enter counts the call and runs the hook, a returned text
    // becomes the error, and otherwise the call goes to the inner repository unchanged.
    Status<std::string> insert(const core::Task& task) override {
        if (auto e = enter("insert", task.id))
            return fail(*e);
        return inner_->insert(task);
    }
    Result<std::optional<core::Task>, std::string> get(const std::string& id) override {
        if (auto e = enter("get", id))
            return fail(*e);
        return inner_->get(id);
    }
    Result<std::vector<core::Task>, std::string> list() override {
        if (auto e = enter("list", {}))
            return fail(*e);
        return inner_->list();
    }
    Result<std::vector<core::Task>, std::string> list_all() override {
        if (auto e = enter("list_all", {}))
            return fail(*e);
        return inner_->list_all();
    }
    Status<std::string> update(const core::Task& task) override {
        if (auto e = enter("update", task.id))
            return fail(*e);
        return inner_->update(task);
    }
    Result<bool, std::string> update_if_status(const core::Task& task,
                                               core::TaskStatus expected) override {
        if (auto e = enter("update_if_status", task.id))
            return fail(*e);
        // Tested after enter, so a forced miss is still counted and still runs the hook. It
        // returns a successful false, which a caller must tell apart from a failed operation.
        if (always_miss)
            return false;
        return inner_->update_if_status(task, expected);
    }
    Status<std::string> remove(const std::string& id) override {
        if (auto e = enter("remove", id))
            return fail(*e);
        return inner_->remove(id);
    }
    Result<std::vector<core::Task>, std::string> get_many(
        const std::vector<std::string>& ids) override {
        // Operations on several tasks pass an empty id even when they have a list of ids, so a
        // hook that filters on one task id does not match them.
        if (auto e = enter("get_many", {}))
            return fail(*e);
        return inner_->get_many(ids);
    }
    Status<std::string> remove_many(const std::vector<std::string>& ids) override {
        if (auto e = enter("remove_many", {}))
            return fail(*e);
        return inner_->remove_many(ids);
    }
    Result<std::vector<core::SegmentRecord>, std::string> segments(const std::string& id) override {
        if (auto e = enter("segments", id))
            return fail(*e);
        return inner_->segments(id);
    }
    Status<std::string> replace_segments(const std::string& id,
                                         const std::vector<core::SegmentRecord>& records) override {
        if (auto e = enter("replace_segments", id))
            return fail(*e);
        return inner_->replace_segments(id, records);
    }
    Status<std::string> upsert_segment(const std::string& id,
                                       const core::SegmentRecord& record) override {
        if (auto e = enter("upsert_segment", id))
            return fail(*e);
        return inner_->upsert_segment(id, record);
    }
    Result<std::vector<std::string>, std::string> recover_interrupted() override {
        if (auto e = enter("recover_interrupted", {}))
            return fail(*e);
        return inner_->recover_interrupted();
    }

  private:
    // Counts the call before the hook decides, so calls that the hook fails are counted too. The
    // hook runs on the calling thread, and the operation waits until it returns, which lets a test
    // hold an operation at this exact point while something else happens.
    std::optional<std::string> enter(std::string_view op, const std::string& id) {
        Hook hook;
        {
            std::lock_guard lock(mutex_);
            ++counts_[std::string(op)];
            // The hook is copied and then run with the mutex released. A hook may call the
            // manager, which comes back into this store; holding the non-recursive mutex meanwhile
            // would deadlock.
            hook = hook_;
        }
        if (hook)
            return hook(op, id);
        return std::nullopt;
    }

    std::shared_ptr<core::TaskRepository> inner_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
    Hook hook_;
};

// A gate that runs wait on: they pass once it is opened, or end when their
// stop token fires.
class Gate {
  public:
    // Opening is permanent: a run that arrives later passes without blocking, so it does not
    // matter whether the test opens the gate before or after the run gets there.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened, false when stopped.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The result is the final value of the predicate, so a gate that is already open gives
        // true even if the stop token has fired as well.
        return cv_.wait(lock, stop, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    // The _any variant is needed because the wait overload that takes a stop token exists only
    // there.
    std::condition_variable_any cv_;
    bool open_ = false;
};

// The plan runner of the tests: every run calls the script, which the test
// sets, and is recorded. Counts the runs going on at once.
class TestRunner final : public PlanRunner {
  public:
    using Script = std::function<Result<std::filesystem::path, DownloadError>(
        const JobContext&, const core::Task&, const core::DownloadPlan&)>;

    // One record per run, so a task that is retried appears several times. active_at_start
    // includes the run itself: it is 1 for a run that starts alone.
    struct Call {
        std::string task_id;
        core::DownloadPlan plan;
        int active_at_start = 0;
    };

    // Holds the mutex only for the bookkeeping before and after the script. Scripts may block for
    // a long time, and holding it throughout would serialise the runs and block the test's
    // queries.
    Result<std::filesystem::path, DownloadError> run_plan(const JobContext& context,
                                                          const core::Task& task,
                                                          const core::DownloadPlan& plan,
                                                          const media::ToolPaths&) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            const int now_active = ++active_;
            max_active_ = std::max(max_active_, now_active);
            calls_.push_back({task.id, plan, now_active});
            // The limit is checked only when a run starts. With five runs going on and the limit
            // lowered to 2, nothing is recorded until a new run starts and finds more than 2
            // active, itself included.
            if (const int limit = limit_.load(); limit > 0 && now_active > limit)
                violations_++;
            // A copy, so set_script affects later runs only; a run already going on keeps the
            // script it started with.
            script = script_;
        }
        // Without a script a run succeeds at once with the default size of 1234 bytes.
        auto result = script ? script(context, task, plan) : finish(context, task);
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        return result;
    }

    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // The limit that no run start may exceed (0: not checked).
    void set_limit(int limit) { limit_ = limit; }

    int active() {
        std::lock_guard lock(mutex_);
        return active_;
    }
    int max_active() {
        std::lock_guard lock(mutex_);
        return max_active_;
    }
    int violations() {
        std::lock_guard lock(mutex_);
        return violations_;
    }
    // Returns a copy, so the caller can loop over it while other runs are still being recorded.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Ids in the order the runs started, with a repeated id for each further run of the same task.
    std::vector<std::string> started_ids() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const auto& c : calls_)
            ids.push_back(c.task_id);
        return ids;
    }
    int runs_of(const std::string& id) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                              [&](const Call& c) { return c.task_id == id; }));
    }

    // A successful run: writes `size` bytes to the task's planned path.
    static Result<std::filesystem::path, DownloadError> finish(const JobContext& context,
                                                               const core::Task& task,
                                                               std::size_t size = 1234) {
        // Adds to the counter instead of setting it: if it already holds 400, finishing with 999
        // leaves 1399, while the file itself has 999 bytes.
        context.progress->bytes_done += size;
        const std::filesystem::path path = task.output_path;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }

  private:
    std::mutex mutex_;
    Script script_;
    int active_ = 0;
    int max_active_ = 0;
    int violations_ = 0;
    std::atomic<int> limit_{0};
    std::vector<Call> calls_;
};

// A script whose runs wait at a gate per task (stopped runs end Stopped) and
// then succeed.
struct Gates {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Gate>> gates;

    // Creates the gate on first request, whether that comes from the test or from the run, so both
    // sides get the same gate in either order. The key is any string: a script can also use names
    // of its own for several stopping points in one run.
    std::shared_ptr<Gate> of(const std::string& id) {
        std::lock_guard lock(mutex);
        auto& g = gates[id];
        if (!g)
            g = std::make_shared<Gate>();
        return g;
    }
    TestRunner::Script script() {
        // The script captures this object by pointer, so the Gates must outlive every call of the
        // script.
        return [this](const JobContext& ctx, const core::Task& task,
                      const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            // The mutex is held only for the lookup inside of, not for the wait, so a blocked run
            // does not keep the test from fetching and opening gates. The returned shared pointer
            // keeps the gate alive until the wait ends.
            if (!of(task.id)->wait(ctx.token))
                return fail(DownloadError::stopped());
            return TestRunner::finish(ctx, task);
        };
    }
};

// Each call yields a distinct plan: the first gives the URL ending in fresh-1, the third fresh-3.
// A test can therefore tell from the plan which resolution a run used.
class FakeReresolver final : public LinkReresolver {
  public:
    Result<core::DownloadPlan, DownloadError> reresolve(const core::Task& task) override {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so failed calls count too and use up a number in the
        // sequence of URLs.
        ++calls_;
        seen_.push_back(task.id);
        if (error_)
            return fail(*error_);
        core::HttpPlan plan;
        plan.url = "https://cdn.example/fresh-" + std::to_string(calls_);
        return core::DownloadPlan(plan);
    }
    // The error stays set for all later calls; nothing here clears it.
    void fail_with(DownloadError e) {
        std::lock_guard lock(mutex_);
        error_ = std::move(e);
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    int calls_ = 0;
    std::vector<std::string> seen_;
    std::optional<DownloadError> error_;
};

// Hands out default-constructed paths, which is enough because the test runner ignores its tool
// paths argument.
class FakeTools final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override { return {}; }
};

// Sets the URL and the byte count only and leaves the other fields at their defaults. The URL is
// the same as the default one of http_plan.
inline core::SegmentRecord segment(std::uint64_t bytes_done) {
    core::SegmentRecord r;
    r.url = "https://cdn.example/video.mp4";
    r.bytes_done = bytes_done;
    return r;
}

inline core::DownloadPlan http_plan(std::string url = "https://cdn.example/video.mp4") {
    core::HttpPlan plan;
    plan.url = std::move(url);
    return plan;
}

// A manager over a real SQLite file in a temporary folder, a test runner and
// a hand-driven clock. The scheduler is started by the test.
class ManagerTest : public ::testing::Test {
  protected:
    // Builds what outlives a single manager: the database and the HTTP client. The manager itself
    // comes from make_manager, so a test can choose its settings or build several over the same
    // store.
    void SetUp() override {
        auto pool = db::open_database(dir_ / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        sqlite_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        // Both pointers lead to the same rows: the manager gets store_, the fixture's helpers use
        // sqlite_.
        store_ = std::make_shared<HookedRepository>(sqlite_);
        auto client = http::Client::create({});
        ASSERT_TRUE(client);
        client_.emplace(*client);
    }

    void TearDown() override {
        // A test may have dropped its manager already or never made one; then there is nothing to
        // stop.
        if (!manager_)
            return;
        // Stop whatever still runs, then let the manager go.
        store_->set_hook(nullptr);
        // The hook is cleared before this point because it may refer to locals of the test body,
        // which are gone by now, and could make the jobs' last writes fail.
        for (const auto& p : manager_->progress_snapshot())
            manager_->stop_job(p.id, StopReason::pause);
        // Jobs end on their own threads after being told to stop. A timeout is reported with
        // EXPECT, not ASSERT, so that the manager is still dropped afterwards.
        EXPECT_TRUE(
            rurov::testing::wait_for([&] { return manager_->progress_snapshot().empty(); }));
        drop_manager();
    }

    // Lets the manager go and waits until it is gone, so that its scheduler can
    // no longer start tasks of the next manager over the same store.
    void drop_manager() {
        // The weak pointer is taken before the reset, because it must see the object go without
        // keeping it alive. With no manager it is expired from the start, so the wait ends at
        // once.
        std::weak_ptr<DownloadManager> weak = manager_;
        manager_.reset();
        EXPECT_TRUE(rurov::testing::wait_for([&] { return weak.expired(); }));
    }

    // Can be called repeatedly in one test. Rows, the runner with its recorded calls, the
    // reresolver's count and the clock carry over, so a test that loops must compare counts with
    // their earlier values; the limiter and the subscription are new.
    void make_manager(core::Settings settings = {}, std::chrono::nanoseconds retry_base = 1s) {
        drop_manager();
        // A later start: ids of a new manager never repeat the old ones.
        clock_->set_unix_millis(clock_->unix_millis() + 1000);
        limiter_ = std::make_shared<RateLimiter>(settings.speed_limit_kbps, clock_);
        manager_ = DownloadManager::create(
            ManagerServices{
                .download_client = *client_,
                .allow_local = true,
                .task_store = store_,
                .reresolver = reresolver_,
                .tool_paths = std::make_shared<FakeTools>(),
                .limiter = limiter_,
                .runner = runner_,
                .clock = clock_,
                .retry_base = retry_base,
            },
            settings);
        // Subscribes before the test can add a task, so the first queued event is not missed.
        // Events still unread from an earlier manager are discarded with the old receiver.
        events_.emplace(manager_->subscribe());
    }

    // A request that is valid as it stands; tests change single fields before passing it on.
    // Passing nullopt as the plan gives a task that has to be resolved before its first run.
    NewTask new_task(std::string title = "Film",
                     std::optional<core::DownloadPlan> plan = http_plan()) {
        NewTask t;
        t.source_url = "https://example.com/watch?v=1";
        t.provider = "http";
        t.selection.variant_id = "v1";
        t.download_dir = (dir_ / "out").string();
        t.output_extension = "mp4";
        t.title = std::move(title);
        t.plan = std::move(plan);
        return t;
    }

    core::Task add(std::string title = "Film",
                   std::optional<core::DownloadPlan> plan = http_plan()) {
        auto task = manager_->add_task(new_task(std::move(title), std::move(plan)));
        EXPECT_TRUE(task) << (task ? "" : to_string(task.error()));
        // On failure the test goes on with an empty task, so later checks that use its id may fail
        // as well; the first reported failure is the one to look at.
        return task ? *task : core::Task{};
    }

    // A row written straight into the store, bypassing the manager.
    core::Task put(const std::string& id, core::TaskStatus status, std::int64_t created = 1) {
        core::Task t;
        t.id = id;
        t.source_url = "https://example.com/" + id;
        t.provider = "http";
        t.selection.variant_id = "v1";
        t.plan = http_plan();
        t.status = status;
        t.output_path = (dir_ / "out" / (id + ".mp4")).string();
        t.created_at = created;
        t.updated_at = created;
        if (status == core::TaskStatus::failed)
            t.error = "Сервер ответил ошибкой HTTP 404";
        // Inserted through sqlite_, so no hook runs and no call is counted.
        EXPECT_TRUE(sqlite_->insert(t));
        return t;
    }

    // Reads around the hooked store on purpose: polling through it would inflate the counts and
    // could use up a hook meant for the manager's own read. A missing row gives nullopt; a failed
    // read does too, but also fails the test.
    std::optional<core::Task> row(const std::string& id) {
        auto r = sqlite_->get(id);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }

    std::optional<core::TaskStatus> status_of(const std::string& id) {
        auto r = row(id);
        return r ? std::optional(r->status) : std::nullopt;
    }

    bool wait_status(const std::string& id, core::TaskStatus status,
                     std::chrono::milliseconds timeout = 10s) {
        // A missing row compares unequal to any status, so the wait goes on until the row appears
        // with that status or the time is up.
        return rurov::testing::wait_for([&] { return status_of(id) == status; }, timeout);
    }

    // Every event received so far (drains the subscription).
    std::vector<TaskEvent> drain() {
        std::vector<TaskEvent> out;
        for (;;) {
            auto r = events_->try_recv();
            // Index 0 is the alternative that holds an event; any other result ends the loop
            // without blocking.
            if (r.index() != 0)
                break;
            out.push_back(std::move(std::get<0>(r)));
        }
        return out;
    }

    // The Changed events among `events` for `id`.
    static std::vector<core::Task> changed(const std::vector<TaskEvent>& events,
                                           const std::string& id) {
        // Keeps the order of arrival, so the result reads as the history of the task's announced
        // states.
        std::vector<core::Task> out;
        for (const auto& e : events) {
            if (auto* c = std::get_if<TaskEvent::Changed>(&e.event); c && c->task.id == id) {
                out.push_back(c->task);
            }
        }
        return out;
    }

    // Waits for a Progress event; each one marks a scheduler tick with jobs.
    bool wait_progress_event(std::chrono::milliseconds timeout = 10s) {
        // Uses real time, since the manual clock moves only when a test moves it and a deadline on
        // it might never come.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Events of other kinds are taken from the subscription and lost here, so a test that
            // needs them must drain first. The short slices let the deadline be checked about
            // every 50 ms while the channel is quiet.
            auto r = events_->recv_for(50ms);
            if (r.index() == 0 &&
                std::holds_alternative<TaskEvent::Progress>(std::get<0>(r).event)) {
                return true;
            }
        }
        return false;
    }

    // Declared first and so destroyed last: the members below may still have the database in this
    // folder open until they go.
    rurov::testing::TempDir dir_;
    std::shared_ptr<db::SqliteTaskRepository> sqlite_;
    std::shared_ptr<HookedRepository> store_;
    std::shared_ptr<TestRunner> runner_ = std::make_shared<TestRunner>();
    std::shared_ptr<FakeReresolver> reresolver_ = std::make_shared<FakeReresolver>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<RateLimiter> limiter_;
    // Optional because the client is created in SetUp, where a failure can be reported as a test
    // failure.
    std::optional<http::Client> client_;
    std::shared_ptr<DownloadManager> manager_;
    std::optional<TaskEventReceiver> events_;
};

}  // namespace rurov::download::testing
