// rurov-dev analyze <link> [--page <url>]
// rurov-dev plan <link> --variant <id> [--audio <id>] [--output <format>] [--page <url>]
//
// Analyse a link through the engine (with the providers of this build) and
// print the MediaInfo, or the DownloadPlan of a selection, as JSON; on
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
#include "rurov/base/json.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/providers/ytdlp.hpp"

namespace rurov::dev {
namespace {

// Analysis needs no stored settings; this store only answers with defaults.
class DefaultSettings final : public core::SettingsRepository {
public:
    Result<core::Settings, std::string> load() override { return core::Settings{}; }
    Status<std::string> save(const core::Settings&) override { return {}; }
};

// The per-user data folder's "tools" folder, where the program keeps its yt-dlp.
std::filesystem::path tools_dir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return std::filesystem::path(data) / "rurov" / "tools";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "rurov" / "tools";
}

struct Options {
    std::string link;
    std::optional<std::string> page;
    std::optional<std::string> variant;
    std::optional<std::string> audio;
    std::optional<std::string> output;
};

std::optional<Options> read_options(std::span<char* const> args, bool plan) {
    Options o;
    bool have_link = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        auto value = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) return false;
            slot = args[++i];
            return true;
        };
        if (a == "--page") {
            if (!value(o.page)) return std::nullopt;
        } else if (plan && a == "--variant") {
            if (!value(o.variant)) return std::nullopt;
        } else if (plan && a == "--audio") {
            if (!value(o.audio)) return std::nullopt;
        } else if (plan && a == "--output") {
            if (!value(o.output)) return std::nullopt;
        } else if (!have_link && !a.starts_with("--")) {
            o.link = a;
            have_link = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_link || (plan && !o.variant)) return std::nullopt;
    return o;
}

int print_error(const core::EngineError& e) {
    std::puts(json::write(core::write_engine_error(e)).c_str());
    return 1;
}

int run(std::span<char* const> args, bool plan) {
    auto options = read_options(args, plan);
    if (!options) {
        std::fputs(plan ? "usage: rurov-dev plan <link> --variant <id> [--audio <id>] [--output <format>] [--page <url>]\n"
                        : "usage: rurov-dev analyze <link> [--page <url>]\n",
                   stderr);
        return 2;
    }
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

    const bool allow_local = core::allow_local_from_env();
    auto request = core::build_request(options->link, options->page, allow_local);
    if (!request) return print_error(request.error());
    const auto clients = providers::build_provider_clients(allow_local);
    providers::OptionalProviders optional;
    optional.dash = std::make_shared<providers::DashProvider>(clients.shared);
    optional.dash_handover = providers::dash_handover();
    auto tool_client = http::Client::create({});
    if (!tool_client) {
        std::fprintf(stderr, "%s\n", tool_client.error().chain_text().c_str());
        return 1;
    }
    auto tools = std::make_shared<media::ToolsState>(tools_dir(), media::ToolSources::defaults(), *tool_client);
    tools->configure_tools(core::Settings{});
    optional.ytdlp = std::make_shared<providers::YtDlpProvider>(std::make_shared<providers::HiddenProcessRunner>(),
                                                                std::move(tools));
    core::Engine engine(providers::make_provider_registry(clients, std::move(optional)),
                        std::string(core::default_user_agent),
                        std::make_shared<DefaultSettings>(), allow_local);

    auto info = engine.analyze(*request);
    if (!info) return print_error(core::EngineError::from(std::move(info.error())));
    if (!plan) {
        std::puts(core::write_media_info(*info).c_str());
        return 0;
    }
    auto planned = engine.plan(*request, *info, selection);
    if (!planned) return print_error(core::EngineError::from(std::move(planned.error())));
    std::puts(core::write_plan_json(*planned).c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("analyze", "analyze <link> [--page <url>]   print the MediaInfo JSON of a link",
                  [](std::span<char* const> args) { return run(args, false); });
RUROV_DEV_COMMAND("plan",
                  "plan <link> --variant <id> [--audio <id>] [--output <format>] [--page <url>]   print the DownloadPlan JSON",
                  [](std::span<char* const> args) { return run(args, true); });

}  // namespace rurov::dev
