// rurov-dev tools: the status of yt-dlp, FFmpeg and ffprobe, as the page's
// tools panel receives it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "command.hpp"
#include "rurov/base/json.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/media/version_probe.hpp"

namespace rurov::dev {
namespace {

// The per-user data folder's "tools" folder when none is given.
std::filesystem::path default_tools_dir() {
    // A value that does not start with a slash, empty or relative, is passed over in favour of
    // HOME. With XDG_DATA_HOME=/data the result is /data/rurov/tools.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return std::filesystem::path(data) / "rurov" / "tools";
    const char* home = std::getenv("HOME");
    // Without HOME the folder is relative to the working directory: ./.local/share/rurov/tools.
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "rurov" /
           "tools";
}

// Reads the arguments as flag and value pairs, where a repeated flag keeps its last value, then
// probes each kind in kAllToolKinds into one JSON array. Returns 2 for bad arguments, 1 when the
// HTTP client cannot be created, and 0 once the array is printed, whatever the probes found.
int tools(std::span<char* const> args) {
    core::Settings settings;
    std::filesystem::path tools_dir = default_tools_dir();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        // Checked before the flag is recognised, so a misspelt option in last place is also
        // reported as lacking a value.
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "rurov-dev tools: %s needs a value\n", args[i]);
            return 2;
        }
        const std::string value = args[++i];
        if (flag == "--ffmpeg") {
            settings.ffmpeg_path = value;
        } else if (flag == "--ytdlp") {
            settings.ytdlp_path = value;
        } else if (flag == "--tools-dir") {
            tools_dir = value;
        } else {
            // The index already stands on the value here, so the flag is one back: for "--foo x",
            // i is 1 and args[0] is named.
            std::fprintf(stderr, "rurov-dev tools: unknown option %s\n", args[i - 1]);
            return 2;
        }
    }
    auto client = http::Client::create({});
    if (!client) {
        std::fprintf(stderr, "rurov-dev tools: %s\n", client.error().chain_text().c_str());
        return 1;
    }
    media::ToolsState state(tools_dir, media::ToolSources::defaults(), *client);
    state.configure_tools(settings);
    const auto registry = state.snapshot_registry();
    json::Writer w;
    w.begin_array();
    for (auto kind : media::kAllToolKinds)
        media::write_tool_status(w, media::probe_tool(registry, kind));
    w.end_array();
    std::printf("%s\n", w.text().c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("tools", "tools [--ffmpeg <path>] [--ytdlp <path>] [--tools-dir <folder>]",
                  tools);

}  // namespace rurov::dev
