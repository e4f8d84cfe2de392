// rurov-dev analyze <link> [--page <url>] [--data <folder>]
// rurov-dev plan <link> --variant <id> [--audio <id>] [--output <format>] [--page <url>] [--data
// <folder>]
//
// Analyse a link through the engine of the application state (built by
// init_services over the data folder, a temporary one when none is given)
// and print the MediaInfo, or the DownloadPlan of a selection, as JSON; on
// failure print the EngineError object and exit 1. RUROV_ALLOW_LOCAL=1 lets
// the links reach local addresses.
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
#include "rurov/base/json.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"

namespace rurov::dev {
namespace {

// Arguments as typed, checked only for being there. An empty optional means the flag was not
// given; variant, audio and output can be filled only for the plan command.
struct Options {
    std::string link;
    std::optional<std::string> page;
    std::optional<std::string> variant;
    std::optional<std::string> audio;
    std::optional<std::string> output;
    std::optional<std::string> data;
};

// One parser serves both commands: with plan false, the flags for variant, audio and output match
// no branch and are refused like an unknown flag. An empty result makes run print the usage text
// and return 2.
std::optional<Options> read_options(std::span<char* const> args, bool plan) {
    Options o;
    bool have_link = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // Takes the argument after the flag. It holds i by reference, so the increment also moves
        // the loop past the value: with --page at index 1 the value is read at 2 and the loop goes
        // on at 3. The value is not inspected, so one that begins with dashes is stored too, and a
        // repeated flag replaces the earlier value.
        auto value = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size())
                return false;
            slot = args[++i];
            return true;
        };
        if (a == "--page") {
            if (!value(o.page))
                return std::nullopt;
        } else if (a == "--data") {
            if (!value(o.data))
                return std::nullopt;
        } else if (plan && a == "--variant") {
            if (!value(o.variant))
                return std::nullopt;
        } else if (plan && a == "--audio") {
            if (!value(o.audio))
                return std::nullopt;
        } else if (plan && a == "--output") {
            if (!value(o.output))
                return std::nullopt;
        } else if (!have_link && !a.starts_with("--")) {
            // The link may stand before, between or after the flags. A second bare word no longer
            // fits this branch and is refused below.
            o.link = a;
            have_link = true;
        } else {
            return std::nullopt;
        }
    }
    // run dereferences the variant without a check when planning, so this test has to stay.
    if (!have_link || (plan && !o.variant))
        return std::nullopt;
    return o;
}

// Returns 2 for bad arguments, before any state is opened, and 0 once the JSON is printed.
int run(std::span<char* const> args, bool plan) {
    auto options = read_options(args, plan);
    if (!options) {
        std::fputs(plan ? "usage: rurov-dev plan <link> --variant <id> [--audio <id>] [--output "
                          "<format>] [--page <url>] [--data <folder>]\n"
                        : "usage: rurov-dev analyze <link> [--page <url>] [--data <folder>]\n",
                   stderr);
        return 2;
    }
    // Stays at its defaults for analyze, which returns before the selection is read.
    core::Selection selection;
    if (plan) {
        selection.variant_id = *options->variant;
        selection.audio_track_id = options->audio;
        if (options->output) {
            auto format = core::output_format_from_name(*options->output);
            if (!format) {
                std::fprintf(stderr, "%s\n", format.error().message.c_str());
                return 2;
            }
            selection.output = *format;
        }
    }

    std::optional<std::filesystem::path> data;
    if (options->data)
        data = *options->data;
    // Declared ahead of the engine handle, so it is destroyed after it and the state outlasts the
    // engine's use here.
    auto dev = DevState::open(data);
    if (!dev)
        return 1;
    auto engine_handle = dev->state().services_engine();
    if (!engine_handle)
        return print_engine_error(engine_handle.error());
    const core::Engine& engine = **engine_handle;
    // The address rule comes from the engine itself, so the check of the link follows the same
    // setting as the engine.
    auto request = core::build_request(options->link, options->page, engine.allow_local());
    if (!request)
        return print_engine_error(request.error());
    // Both commands need this result: analyze prints it, and plan passes it on with the same
    // request to choose from.
    auto info = engine.analyze(*request);
    if (!info)
        return print_engine_error(core::EngineError::from(std::move(info.error())));
    if (!plan) {
        std::puts(core::write_media_info(*info).c_str());
        return 0;
    }
    auto planned = engine.plan(*request, *info, selection);
    if (!planned)
        return print_engine_error(core::EngineError::from(std::move(planned.error())));
    std::puts(core::write_plan_json(*planned).c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("analyze", "analyze <link> [--page <url>]   print the MediaInfo JSON of a link",
                  [](std::span<char* const> args) { return run(args, false); });
RUROV_DEV_COMMAND("plan",
                  "plan <link> --variant <id> [--audio <id>] [--output <format>] [--page <url>]   "
                  "print the DownloadPlan JSON",
                  [](std::span<char* const> args) { return run(args, true); });

}  // namespace rurov::dev
