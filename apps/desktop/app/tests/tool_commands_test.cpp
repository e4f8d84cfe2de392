#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "app_fixture.hpp"
#include "rurov/core/settings.hpp"

namespace rurov::app::test {
namespace {

std::filesystem::path script(const std::filesystem::path& path, std::string_view body) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// In `folder`: a yt-dlp that counts its runs in "yt-dlp.runs", and a quick
// FFmpeg and ffprobe. Returns the yt-dlp.
std::filesystem::path tools_in(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    script(folder / "ffmpeg", "echo ffmpeg version 6.0");
    script(folder / "ffprobe", "echo ffprobe version 6.0");
    return script(folder / "yt-dlp", "echo run >> \"$0.runs\"\necho 2025.01.15");
}

int runs_of(const std::filesystem::path& tool) {
    std::ifstream in(tool.string() + ".runs");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

// The update check answers as before, and runs yt-dlp only when its answer
// depends on the version yt-dlp prints: a yt-dlp that is not the tools
// folder's own, or a check done within the day, is answered without a run.
TEST(CheckYtdlpUpdate, RunsYtdlpOnlyWhenItsVersionDecides) {
    struct Case {
        const char* name;
        bool in_tools_folder;
        bool checked_today;
        bool force;
        bool rejected;  // went on to the release lookup (a closed port here)
        int runs;
    };
    const Case cases[] = {
        {"a custom yt-dlp", false, false, false, false, 0},
        {"a custom yt-dlp, forced", false, false, true, false, 0},
        {"the tools folder's, checked today", true, true, false, false, 0},
        {"the tools folder's, checked today, forced", true, true, true, true, 1},
        {"the tools folder's, never checked", true, false, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture app;
        app.state.reset();
        AppConfig config = app.config();
        // Nothing listens on port 9 of 127.0.0.1: the lookup fails at once.
        config.tool_sources = media::ToolSources::mirrored("http://127.0.0.1:9");
        app.state = AppState::create(config, app.shell);
        const auto tool = tools_in(c.in_tools_folder ? config.tools_dir : app.dir.path() / "mine");
        if (!c.in_tools_folder) {
            core::Settings settings;
            settings.ytdlp_path = tool.string();
            settings.ffmpeg_path = (tool.parent_path() / "ffmpeg").string();
            app.state->tools()->configure_tools(settings);
        }
        if (c.checked_today)
            std::ofstream(config.tools_dir / ".last-update-check");

        json::Value args = json::Value::object();
        args.set("force", json::Value(c.force));
        const auto reply = app.call("check_ytdlp_update", std::move(args));
        EXPECT_EQ(!reply.ok, c.rejected) << reply.json;
        if (reply.ok) {
            EXPECT_EQ(reply.json, "null");
        }
        EXPECT_EQ(runs_of(tool), c.runs);

        // The tools' statuses are the same as ever: this yt-dlp, its version.
        const auto statuses = app.call("tools_status");
        ASSERT_TRUE(statuses.ok) << statuses.json;
        const auto list = parse(statuses.json);
        ASSERT_TRUE(list.is_array());
        const json::Value& ytdlp = list.as_array()->at(0);
        EXPECT_EQ(*ytdlp.find("tool")->as_string(), "ytDlp");
        EXPECT_EQ(*ytdlp.find("version")->as_string(), "2025.01.15");
        EXPECT_EQ(*ytdlp.find("source")->as_string(), c.in_tools_folder ? "rurov" : "custom");
        EXPECT_EQ(runs_of(tool), c.runs + 1);
    }
}

}  // namespace
}  // namespace rurov::app::test
