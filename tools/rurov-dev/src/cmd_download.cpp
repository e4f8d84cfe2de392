// rurov-dev download <link> --variant <id> [--audio <id>] [--output <format>]
//                    --dir <folder> [--data <folder>] [--connections <n>]
//                    [--speed-limit <KiB/s>]
//
// Analyses the link and starts the download through the application state
// (init_services over the data folder, a temporary one removed at the end
// when none is given), as the desktop program's start_download does; the
// folder, connections and speed limit are saved as the settings first. Prints every task event as
// one JSON line; exits 0 when the task completes, 1 when it fails or is canceled, 2 on bad
// arguments. Started again with the same data folder after it was killed, it resumes the unfinished
// task for the same link and selection instead of adding a new one. RUROV_ALLOW_LOCAL=1 lets the
// links reach local addresses.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "data_folder.hpp"
#include "engine_refusal.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/task.hpp"
#include "rurov/download/manager.hpp"

namespace rurov::dev {
namespace {

constexpr std::string_view kUsage =
    "usage: rurov-dev download <link> --variant <id> [--audio <id>] [--output <format>] --dir "
    "<folder> "
    "[--data <folder>] [--connections <n>] [--speed-limit <KiB/s>]\n";

// Arguments already converted to the types that run needs. The variant id and the folder are set
// only at the end of read_options, once both are known to be given.
struct Options {
    std::string link;
    core::Selection selection;
    std::filesystem::path dir;
    std::optional<std::filesystem::path> data;
    std::optional<std::uint32_t> connections;
    std::optional<std::uint32_t> speed_limit;
};

// Nine characters hold at most 999999999, which fits 32 bits, so overflow is ruled out before
// parsing. The limit counts characters and not size: 0000000001 has ten and is refused.
std::optional<std::uint32_t> read_count(std::string_view text) {
    if (text.size() > 9)
        return std::nullopt;
    return text::parse_decimal<std::uint32_t>(text);
}

// Gives nothing on a missing value, an unknown flag, a second link, a bad number or format, or
// when the link, variant or folder is absent; run answers them all with the usage text and exit
// code 2.
std::optional<Options> read_options(std::span<char* const> args) {
    Options o;
    bool have_link = false;
    // Kept as optionals outside the result so that the final check can tell a flag that was not
    // given.
    std::optional<std::string> variant;
    std::optional<std::string> dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        // Checked once for every flag, so that the branches below can read args[++i] without a
        // bounds test. With three arguments, a flag at index 2 has no value and ends the parsing
        // here.
        if (a.starts_with("--") && !has_value)
            return std::nullopt;
        if (a == "--variant") {
            variant = args[++i];
        } else if (a == "--audio") {
            o.selection.audio_track_id = args[++i];
        } else if (a == "--output") {
            // A wrong format name prints its own reason here, and the usage text follows from run.
            auto format = core::output_format_from_name(args[++i]);
            if (!format) {
                std::fprintf(stderr, "%s\n", format.error().message.c_str());
                return std::nullopt;
            }
            o.selection.output = *format;
        } else if (a == "--dir") {
            dir = args[++i];
        } else if (a == "--data") {
            o.data = std::filesystem::path(args[++i]);
        } else if (a == "--connections") {
            o.connections = read_count(args[++i]);
            if (!o.connections)
                return std::nullopt;
        } else if (a == "--speed-limit") {
            o.speed_limit = read_count(args[++i]);
            if (!o.speed_limit)
                return std::nullopt;
        } else if (!have_link && !a.starts_with("--")) {
            o.link = a;
            have_link = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_link || !variant || !dir)
        return std::nullopt;
    o.selection.variant_id = *variant;
    // The folder goes into the saved settings, where a relative path would change its meaning with
    // the working directory of the process that reads it.
    o.dir = std::filesystem::absolute(*dir);
    return o;
}

// Prints one task as a single JSON line. The flush matters when standard output is a pipe: it is
// then normally buffered in blocks, and a reader would get the events late.
void print_task(std::string_view event, const core::Task& task) {
    json::Writer w;
    w.begin_object();
    w.key("event").string(event);
    w.key("id").string(task.id);
    w.key("status").string(core::task_status_word(task.status));
    w.key("outputPath").string(task.output_path);
    w.key("bytesDone").u64(task.bytes_done);
    w.key("bytesTotal").optional_u64(task.bytes_total);
    w.key("error").optional_string(task.error);
    w.end_object();
    std::puts(w.text().c_str());
    std::fflush(stdout);
}

// Prints a whole batch of progress items as one line. write_progress supplies the value for the
// "items" key, so it must come right after that key.
void print_progress(const std::vector<download::TaskProgress>& items) {
    json::Writer w;
    w.begin_object();
    w.key("event").string("progress");
    w.key("items");
    download::write_progress(w, items);
    w.end_object();
    std::puts(w.text().c_str());
    std::fflush(stdout);
}

// The order matters: open the state, subscribe to events, save the settings, then resume or add
// the task, and last follow its events until it reaches a final status.
int run(std::span<char* const> args) {
    auto options = read_options(args);
    if (!options) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }

    // Declared first so that it is destroyed last, after the engine, the manager and the
    // subscription taken from it.
    auto dev = DevState::open(options->data, options->dir);
    if (!dev)
        return 1;
    app::AppState& state = dev->state();
    auto engine = state.services_engine();
    if (!engine)
        return print_engine_error(engine.error());
    auto manager = state.task_manager();
    if (!manager) {
        std::fprintf(stderr, "rurov-dev download: %s\n", manager.error().c_str());
        return 1;
    }
    // Subscribed before a task is resumed or added, so that events sent between that call and the
    // loop below are not missed.
    auto events = (*manager)->subscribe();

    // The current settings are read, changed in place and saved whole, which keeps the values this
    // command has no flag for.
    auto settings = (*engine)->settings();
    if (!settings) {
        std::fprintf(stderr, "rurov-dev download: %s\n", settings.error().text().c_str());
        return 1;
    }
    settings->download_dir = options->dir.string();
    // Without the flag the saved number of connections stays as it was.
    if (options->connections)
        settings->connections_per_task = *options->connections;
    // Assigned even when the flag is absent, unlike the connections: a run without a speed limit
    // clears the one saved by an earlier run.
    settings->speed_limit_kbps = options->speed_limit;
    // Saved before the task is resumed or added, so the new values are in place by the time it
    // starts.
    if (auto saved = state.save_settings(*settings); !saved) {
        std::fprintf(stderr, "rurov-dev download: %s\n", saved.error().text().c_str());
        return 1;
    }

    auto request = core::build_request(options->link, std::nullopt, (*engine)->allow_local());
    if (!request)
        return print_engine_error(request.error());

    // An unfinished task of an earlier run for the same link and selection
    // goes on; anything else starts a new task.
    std::optional<std::string> id;
    auto tasks = (*manager)->list();
    if (!tasks) {
        std::fprintf(stderr, "rurov-dev download: %s\n",
                     download::to_string(tasks.error()).c_str());
        return 1;
    }
    // The search uses the address as parsed by build_request, not the text typed by the user,
    // together with the whole selection.
    if (auto unfinished =
            app::find_unfinished_task(*tasks, request->url.href(), options->selection)) {
        id = unfinished->id;
        print_task("resumed", *unfinished);
        // A queued task is left as it is and the loop below simply follows it; with any other
        // status it has to be resumed first.
        if (unfinished->status != core::TaskStatus::queued) {
            if (auto resumed = (*manager)->resume(unfinished->id); !resumed) {
                std::fprintf(stderr, "rurov-dev download: %s\n",
                             download::to_string(resumed.error()).c_str());
                return 1;
            }
        }
    } else {
        // Only a new task needs the analysis; a resumed one goes straight to the event loop.
        auto info = (*engine)->analyze(*request);
        if (!info)
            return print_engine_error(core::EngineError::from(std::move(info.error())));
        auto added =
            app::start_download_core(state, options->link, std::nullopt, *info, options->selection);
        if (!added) {
            std::fprintf(stderr, "rurov-dev download: %s\n", added.error().c_str());
            return 1;
        }
        id = added->id;
    }

    // There is no time limit: the loop ends when the task reaches a final status or when the event
    // channel closes.
    for (;;) {
        auto received = events.recv();
        // After closing no further event can arrive, so the outcome stays unknown and counts as a
        // failure.
        if (std::holds_alternative<sync::Closed>(received))
            return 1;
        auto* event = std::get_if<download::TaskEvent>(&received);
        // Anything else that recv yields carries no task event, so the loop waits for the next
        // one.
        if (!event)
            continue;
        if (auto* changed = std::get_if<download::TaskEvent::Changed>(&event->event)) {
            // Other tasks in the same data folder report here too; without this test, one of them
            // completing would end the run. The id is set by now, since both branches above either
            // store it or return.
            if (changed->task.id != *id)
                continue;
            print_task("changed", changed->task);
            switch (changed->task.status) {
                case core::TaskStatus::completed:
                    return 0;
                case core::TaskStatus::failed:
                case core::TaskStatus::canceled:
                    return 1;
                default:
                    break;
            }
        } else if (auto* progress = std::get_if<download::TaskEvent::Progress>(&event->event)) {
            // Progress is passed on without a filter by id, so the items can belong to other tasks
            // as well, and it never ends the loop.
            print_progress(progress->items);
        }
    }
}

}  // namespace

RUROV_DEV_COMMAND("download",
                  "download <link> --variant <id> [--audio <id>] [--output <format>] --dir "
                  "<folder> [--data <folder>] "
                  "[--connections <n>] [--speed-limit <KiB/s>]   download through a real manager, "
                  "events as JSON lines",
                  [](std::span<char* const> args) { return run(args); });

}  // namespace rurov::dev
