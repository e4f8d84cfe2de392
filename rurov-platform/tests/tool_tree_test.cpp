// A real tool tree: yt-dlp downloading separate video and audio from a local
// server and merging them with ffmpeg, which it starts itself. The process
// that started yt-dlp is killed outright during the merge; nothing of the run
// may be left.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rurov/platform/process.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment entry that marks every process of one run.
constexpr const char* kMarkerName = "RUROV_TEST_TOOL_TREE_RUN";

// When this test binary is started with RUROV_TOOL_TREE_URL set, it runs
// yt-dlp on that link in the folder RUROV_TOOL_TREE_DIR, with the marker
// RUROV_TOOL_TREE_MARKER in yt-dlp's environment, logs yt-dlp's output to
// "yt-dlp.log" there and waits for its end. The merge reads its inputs at
// their playing speed ("-re"), so that merging long media lasts long enough
// to be caught, and reports no progress ("-nostats"): once past its opening
// lines, an ffmpeg that writes nothing more does not notice through a broken
// pipe that yt-dlp is gone, so only the runner can end it.
[[maybe_unused]] const bool kYtdlpHelper = [] {
    const char* url = std::getenv("RUROV_TOOL_TREE_URL");
    const char* dir = std::getenv("RUROV_TOOL_TREE_DIR");
    const char* marker = std::getenv("RUROV_TOOL_TREE_MARKER");
    if (url == nullptr || dir == nullptr || marker == nullptr)
        return false;
    Command command = hidden_command("/usr/bin/yt-dlp");
    for (const char* arg :
         {"--no-config", "--no-cache-dir", "--newline", "-f", "bv+ba", "--ppa",
          "Merger+ffmpeg_i:-re", "--ppa", "Merger+ffmpeg_o:-nostats", "-o", "out.%(ext)s", url})
        command.arg(arg);
    command.working_dir = dir;
    command.env = {{kMarkerName, marker}};
    auto child = spawn_in_job(command);
    if (!child)
        std::_Exit(3);
    std::ofstream log(fs::path(dir) / "yt-dlp.log");
    LineSink sink([&](std::string_view line) { log << line << std::endl; });
    (void)drive(*child, &sink, &sink);
    std::_Exit(4);  // the merge was not meant to end
}();

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The NUL-separated entries of /proc/<pid>/<file>.
std::vector<std::string> proc_entries(const std::string& pid, const char* file) {
    std::vector<std::string> entries;
    std::istringstream in(read_text(fs::path("/proc") / pid / file));
    for (std::string entry; std::getline(in, entry, '\0');)
        entries.push_back(entry);
    return entries;
}

struct Marked {
    pid_t pid;
    std::string comm;
    std::vector<std::string> cmdline;
};

// Every process, zombies aside, whose environment carries the marker.
std::vector<Marked> marked_processes(const std::string& marker) {
    const std::string entry = std::string(kMarkerName) + "=" + marker;
    std::vector<Marked> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        const std::string pid = dir.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto environment = proc_entries(pid, "environ");
        if (std::find(environment.begin(), environment.end(), entry) == environment.end())
            continue;
        std::string comm = read_text(dir.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        found.push_back({std::stoi(pid), comm, proc_entries(pid, "cmdline")});
    }
    return found;
}

bool is_merge(const Marked& p) {
    return p.comm == "ffmpeg" &&
           std::find(p.cmdline.begin(), p.cmdline.end(), "-map") != p.cmdline.end();
}

std::string describe(const std::vector<Marked>& processes) {
    std::string text;
    for (const auto& p : processes) {
        text += std::to_string(p.pid) + " " + p.comm + ":";
        for (const auto& arg : p.cmdline)
            text += " " + arg;
        text += "\n";
    }
    return text;
}

void make_media(const std::vector<std::string>& args) {
    Command command = hidden_command("/usr/bin/ffmpeg");
    for (const char* arg : {"-v", "error", "-y", "-f", "lavfi", "-i"})
        command.arg(arg);
    for (const auto& arg : args)
        command.arg(arg);
    auto run = run_captured(command, {}, std::chrono::steady_clock::now() + 120s);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
}

TEST(ToolTree, NothingOfAYtDlpRunOutlivesItsStarterKilledDuringTheMerge) {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "needs Debian's yt-dlp and ffmpeg";
    testing::TempDir dir;
    const fs::path site = dir / "site";
    const fs::path work = dir / "work";
    fs::create_directories(site);
    fs::create_directories(work);
    // Four minutes of tiny video and of audio, as separate DASH representations.
    ASSERT_NO_FATAL_FAILURE(make_media({"testsrc=size=64x48:rate=5", "-t", "240", "-c:v", "mpeg4",
                                        "-an", (site / "video.mp4").string()}));
    ASSERT_NO_FATAL_FAILURE(make_media({"sine=f=440:d=240:sample_rate=8000", "-c:a", "aac", "-b:a",
                                        "8k", "-vn", (site / "audio.m4a").string()}));
    std::ofstream(site / "media.mpd") << R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT240S"
     minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
  <Period>
    <AdaptationSet mimeType="video/mp4" contentType="video">
      <Representation id="video" bandwidth="100000" codecs="mp4v.20.9" width="64" height="48">
        <BaseURL>video.mp4</BaseURL>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" contentType="audio">
      <Representation id="audio" bandwidth="8000" codecs="mp4a.40.2" audioSamplingRate="8000">
        <BaseURL>audio.m4a</BaseURL>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)";
    testing::HttpServer server;
    server.server().set_file_extension_and_mimetype_mapping("mpd", "application/dash+xml");
    ASSERT_TRUE(server.server().set_mount_point("/", site.string()));
    server.start();

    const std::string marker =
        std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    Command helper = hidden_command(fs::read_symlink("/proc/self/exe"));
    helper.env = {{"RUROV_TOOL_TREE_URL", server.url("/media.mpd")},
                  {"RUROV_TOOL_TREE_DIR", work.string()},
                  {"RUROV_TOOL_TREE_MARKER", marker}};
    helper.stdout_mode = StdioMode::null;
    helper.stderr_mode = StdioMode::null;
    auto starter = spawn_in_job(helper);
    ASSERT_TRUE(starter) << starter.error().message();
    const auto starter_runs = [&] {
        auto end = starter->wait({}, std::chrono::steady_clock::now());
        return end && *end == WaitEnd::timed_out;
    };

    // Merging, and past ffmpeg's opening lines: it has written the merged
    // file's header, which it reports right away, in a poll before this one.
    const fs::path merged = work / "out.temp.mp4";
    std::vector<Marked> during;
    bool header_seen = false;
    const bool merging = testing::wait_for(
        [&] {
            if (!starter_runs())
                return true;
            std::error_code ec;
            if (!header_seen) {
                header_seen = fs::exists(merged, ec) && fs::file_size(merged, ec) > 0;
                return false;
            }
            during = marked_processes(marker);
            return std::any_of(during.begin(), during.end(), is_merge);
        },
        180s);
    ASSERT_TRUE(merging && starter_runs()) << read_text(work / "yt-dlp.log");

    ASSERT_EQ(::kill(starter->pid(), SIGKILL), 0);
    std::vector<Marked> left;
    EXPECT_TRUE(testing::wait_for(
        [&] {
            left = marked_processes(marker);
            return left.empty();
        },
        60s))
        << "during the merge:\n"
        << describe(during) << "left:\n"
        << describe(left);
}

}  // namespace
}  // namespace rurov::platform
