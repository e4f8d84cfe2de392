// Answer times of the command layer over a data folder with 5,000 tasks:
// start-up to the first list_tasks answer, then list_tasks and task_progress
// while four downloads from a local server emit progress. Then a long
// history at rest: 20,000 finished tasks, start to the first answer (as the
// program starts, and the two steps of a start on one thread),
// list_tasks answer times and the program's CPU while nothing runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "rurov/app/commands.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace {

using namespace rurov;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 5000;
// With 300 samples, p99 is the element at index 297, so the two slowest calls show only in the
// maximum.
constexpr int kCalls = 300;  // per command while downloads run
constexpr int kHistory = 20000;
// The 1 % target allows 0.1 s of CPU in this window.
constexpr auto kRestWindow = std::chrono::seconds(10);

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Makes a blocking call out of the callback interface: the callback fulfils a promise and the
// caller waits on its future. The wait also keeps the promise, captured by reference, alive until
// the answer comes. Null `args` become an empty object.
app::CommandReply call(app::AppState& state, app::Shell& shell, std::string_view name,
                       json::Value args = {}) {
    std::promise<app::CommandReply> promise;
    auto reply = promise.get_future();
    app::dispatch(state, shell, "main", name,
                  args.is_null() ? json::Value::object() : std::move(args),
                  [&](app::CommandReply r) { promise.set_value(std::move(r)); });
    return reply.get();
}

// `count` tasks; every tenth paused unless `finished_only`, the rest completed.
bool seed(const std::filesystem::path& db_path, int count = kTasks, bool finished_only = false) {
    // The pool is local to this function, and callers seed before they build a state on the same
    // file.
    auto pool = db::open_database(db_path);
    if (!pool) {
        std::fprintf(stderr, "bench/commands: %s\n", pool.error().c_str());
        return false;
    }
    db::SqliteTaskRepository repo(*pool);
    for (int i = 0; i < count; ++i) {
        core::Task t;
        char id[32];
        // Sixteen hex digits: twelve from the base plus i, then the low 16 bits of i. For i = 1
        // that is "0018c0000001" and "0001". The first part grows with i, so ids do not repeat.
        std::snprintf(id, sizeof id, "%012llx%04x", 0x18c0000000ULL + static_cast<unsigned>(i),
                      static_cast<unsigned>(i) & 0xffffU);
        t.id = id;
        t.source_url = "https://example.com/video/" + std::to_string(i) + ".mp4";
        t.page_url = "https://example.com/page/" + std::to_string(i);
        t.provider = "http";
        // Cyrillic letters take two bytes each in UTF-8, so titles and paths add more to the
        // answer's size than their length suggests.
        t.title = "Видео номер " + std::to_string(i);
        t.selection.variant_id = "original";
        core::HttpPlan plan;
        plan.url = t.source_url;
        plan.size_bytes = 10'000'000;
        plan.supports_range = true;
        t.plan = plan;
        // With the default count, i = 0, 10, 20 and so on gives 500 paused tasks and 4,500
        // completed ones.
        t.status =
            i % 10 == 0 && !finished_only ? core::TaskStatus::paused : core::TaskStatus::completed;
        t.output_path = "/home/user/Downloads/RUROV/Видео номер " + std::to_string(i) + ".mp4";
        // Kept in step with the status: a completed task has all its bytes, a paused one about 12
        // % of them.
        t.bytes_done = t.status == core::TaskStatus::completed ? 10'000'000 : 1'234'567;
        t.bytes_total = 10'000'000;
        // Each task is created one step after the last, so no two share a creation time.
        t.created_at = 1'700'000'000'000 + i;
        t.updated_at = t.created_at;
        if (t.status == core::TaskStatus::completed)
            t.completed_at = t.created_at + 1000;
        // The first failed insert ends the seeding, and the callers then give up the whole run.
        if (auto st = repo.insert(t); !st) {
            std::fprintf(stderr, "bench/commands: %s\n", st.error().c_str());
            return false;
        }
    }
    return true;
}

struct Stats {
    double p50, p99, max;
};

// Needs at least one value, as it reads the last element. The index is cut to a whole number: for
// five runs p50 takes index 2, the middle one, and p99 takes index 4, the same as the maximum.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    return {at(0.5), at(0.99), v.back()};
}

// User and system time of the whole process, all threads together, so work on background threads
// is counted too.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 20,000 finished tasks and nothing to download.
int long_history(const std::shared_ptr<app::testing::FakeShell>& shell) {
    // A folder of its own, apart from the one in main. Declared before the states, so it outlives
    // them.
    rurov::testing::TempDir dir;
    auto config = app::config_for_data_dir(dir.path() / "data");
    config.default_download_folder = dir.path() / "downloads";
    if (!seed(config.db_path, kHistory, true))
        return 1;
    std::printf("%d finished tasks, nothing running:\n", kHistory);

    // As the program starts: the services are built on a thread of their
    // own and the list is asked for at once. Beside it, the two steps of a
    // start on the caller's thread, to show where the time goes.
    std::vector<double> starts, builds, firsts;
    for (int run = 0; run < 5; ++run) {
        auto t0 = Clock::now();
        {
            // This state ends with the block, so the next one opens the data folder after it has
            // gone.
            auto state = app::AppState::start(config, shell);
            auto reply = call(*state, *shell, "list_tasks");
            // Taken before the state is destroyed, so shutting down is not in the figure.
            starts.push_back(ms(Clock::now() - t0));
            if (!reply.ok)
                return 1;
        }
        // The clock is set anew, which leaves out the teardown of the state above.
        t0 = Clock::now();
        auto state = app::AppState::create(config, shell);
        builds.push_back(ms(Clock::now() - t0));
        // Timed apart from the build: the two figures together are what a start on one thread
        // costs up to its first answer.
        t0 = Clock::now();
        if (!call(*state, *shell, "list_tasks").ok)
            return 1;
        firsts.push_back(ms(Clock::now() - t0));
    }
    const auto start = stats(starts);
    std::printf(
        "  start to first list_tasks answer (5 runs): median %.1f ms, max %.1f ms  (target < "
        "300 ms)\n"
        "    of a start on one thread: services built median %.1f ms, first list %.1f ms\n",
        start.p50, start.max, stats(builds).p50, stats(firsts).p50);

    // One state for all the calls below. It stays alive through the rest window, so whatever its
    // threads do while idle is measured.
    auto state = app::AppState::create(config, shell);
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        auto listed = call(*state, *shell, "list_tasks");
        times.push_back(ms(Clock::now() - t0));
        if (!listed.ok)
            return 1;
        bytes = listed.json.size();
    }
    const auto list = stats(times);
    std::printf(
        "  list_tasks (%zu bytes, %d calls): p50 %.2f ms, p99 %.2f ms, max %.2f ms  (target p99 < "
        "20 ms)\n",
        bytes, kCalls, list.p50, list.p99, list.max);

    const double cpu0 = cpu_seconds();
    // The wall time is measured too, since a sleep may last longer than asked. For example, 0.05 s
    // of CPU over 10 s prints as 0.50 %.
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kRestWindow);
    const double busy = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  at rest for %.0f s: %.3f s of CPU, %.2f %% of a core  (target < 1 %%)\n", wall,
                busy, 100.0 * busy / wall);
    return 0;
}

}  // namespace

// The order matters: the folder is seeded before a state opens it, starts are timed before any
// download exists, and the state with downloads is dropped before the long history is measured.
int main() {
    ::setenv("RUROV_ALLOW_LOCAL", "1", 1);
    rurov::testing::TempDir dir;
    auto config = app::config_for_data_dir(dir.path() / "data");
    config.default_download_folder = dir.path() / "downloads";

    const auto seed_start = Clock::now();
    if (!seed(config.db_path))
        return 1;
    std::printf("seeded %d tasks in %.0f ms\n", kTasks, ms(Clock::now() - seed_start));

    // One shell serves every state in this program, so its recorded events add up across them.
    auto shell = std::make_shared<app::testing::FakeShell>();
    std::vector<double> starts;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        // Built with create on this thread, unlike the start in long_history. The state ends with
        // each pass, before the next opens the same folder.
        auto state = app::AppState::create(config, shell);
        auto reply = call(*state, *shell, "list_tasks");
        starts.push_back(ms(Clock::now() - t0));
        if (!reply.ok) {
            std::fprintf(stderr, "bench/commands: list_tasks failed: %s\n", reply.json.c_str());
            return 1;
        }
        // The size is printed once, from the first run.
        if (run == 0)
            std::printf("list_tasks answer: %zu bytes\n", reply.json.size());
    }
    const auto start = stats(starts);
    std::printf(
        "start to first list_tasks answer (5 runs): median %.1f ms, max %.1f ms  (target < 500 "
        "ms)\n",
        start.p50, start.max);

    // Four downloads that last: 64 MiB each under a shared 8 MiB/s limit.
    const std::string body(64 << 20, 'x');
    // The handler reads `body` by reference. The order of declaration makes the state go first,
    // then the server, then the body, on early returns as well.
    rurov::testing::HttpServer server;
    server.server().Get(R"(/f(\d)\.mp4)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "video/mp4");
    });
    server.start();

    auto state = app::AppState::create(config, shell);
    // Four bodies of 64 MiB are 256 MiB, which at 8 MiB/s take about 32 s. The timed loop sleeps
    // 300 times 5 ms, 1.5 s in all, so the downloads outlast it unless the calls are very slow.
    json::Value settings = *json::parse(
        R"({"settings":{"maxConcurrent":4,"connectionsPerTask":2,"speedLimitKbps":8192,"clipboardMonitor":true,)"
        R"("notifications":true,"autoUpdateTools":true,"autoUpdateApp":true,"autoResume":false,)"
        R"("openFolderWhenDone":false}})");
    // The folder is known only at run time, so it is added after parsing. front() is the
    // "settings" member, the only one in the outer object.
    settings.as_object()->front().value.set("downloadDir", (dir.path() / "downloads").string());
    if (!call(*state, *shell, "save_settings", settings).ok)
        return 1;
    // Each link has its own digit, which the server's route accepts, so these are four separate
    // downloads.
    for (int i = 0; i < 4; ++i) {
        const std::string link = server.url("/f" + std::to_string(i) + ".mp4");
        json::Value args = json::Value::object();
        args.set("input", link);
        auto info = call(*state, *shell, "analyze_url", args);
        if (!info.ok) {
            std::fprintf(stderr, "bench/commands: analysis failed: %s\n", info.json.c_str());
            return 1;
        }
        json::Value start_args = json::Value::object();
        start_args.set("url", link);
        // The whole answer of analyze_url goes back in as `info`, so the analysis has to succeed
        // first.
        start_args.set("info", *json::parse(info.json));
        start_args.set(
            "selection",
            *json::parse(R"({"variantId":"original","audioTrackId":null,"output":"original"})"));
        auto started = call(*state, *shell, "start_download", start_args);
        if (!started.ok) {
            std::fprintf(stderr, "bench/commands: start failed: %s\n", started.json.c_str());
            return 1;
        }
    }
    // Wait until all four run and report progress.
    for (int i = 0; i < 200; ++i) {
        // At most 200 tries with 50 ms between them, about 10 s. After that the measuring goes on
        // with however many run, and the printed count shows it.
        auto progress = call(*state, *shell, "task_progress");
        if (json::parse(progress.json)->as_array()->size() == 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> list_times, progress_times;
    std::size_t running = 0;
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        auto listed = call(*state, *shell, "list_tasks");
        list_times.push_back(ms(Clock::now() - t0));
        t0 = Clock::now();
        auto progress = call(*state, *shell, "task_progress");
        progress_times.push_back(ms(Clock::now() - t0));
        if (!listed.ok || !progress.ok)
            return 1;
        // The highest number seen in any call, so a download that ends early does not lower it.
        running = std::max(running, json::parse(progress.json)->as_array()->size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counts from the shell's first event on, so progress sent before the timed calls is included.
    std::size_t progress_events = 0;
    for (const auto& e : shell->events())
        progress_events += e.name == "downloads://progress" ? 1 : 0;
    const auto list = stats(list_times);
    const auto prog = stats(progress_times);
    std::printf("while %zu downloads ran (%zu progress events):\n", running, progress_events);
    std::printf(
        "  list_tasks (%d tasks, %d calls): p50 %.2f ms, p99 %.2f ms, max %.2f ms  (target p99 < 5 "
        "ms)\n",
        kTasks + 4, kCalls, list.p50, list.p99, list.max);
    std::printf(
        "  task_progress (%d calls): p50 %.3f ms, p99 %.3f ms, max %.3f ms  (target p99 < 5 ms)\n",
        kCalls, prog.p50, prog.p99, prog.max);

    // Where list_tasks spends its time: the manager's list (held in memory)
    // and writing the page JSON of every task anew.
    std::vector<double> read_times, write_times;
    if (auto manager = state->task_manager(); !manager) {
        return 1;
    } else {
        // Calls the manager directly, without dispatch, so the two medians can be set against the
        // list_tasks times above.
        for (int i = 0; i < 20; ++i) {
            auto t0 = Clock::now();
            auto tasks = (*manager)->list();
            read_times.push_back(ms(Clock::now() - t0));
            if (!tasks)
                return 1;
            t0 = Clock::now();
            auto text = app::tasks_json(*tasks);
            write_times.push_back(ms(Clock::now() - t0));
        }
        // A running job holds the manager, so the four downloads are paused
        // to let it go with the state: the history at rest is measured alone.
        if (auto tasks = (*manager)->list()) {
            // Works on a list fetched after the timed loop. Queued tasks are paused as well as
            // downloading ones, so none is left waiting to start.
            for (const auto& task : *tasks) {
                if (task.status == core::TaskStatus::downloading ||
                    task.status == core::TaskStatus::queued)
                    (void)(*manager)->pause(task.id);
            }
        }
    }
    std::printf(
        "  the manager's list: median %.2f ms; the page JSON of every task anew: median %.2f "
        "ms\n",
        stats(read_times).p50, stats(write_times).p50);
    // Dropped before long_history, whose CPU figure covers the whole process: download work still
    // running here would be counted as work at rest.
    state.reset();
    return long_history(shell);
}
