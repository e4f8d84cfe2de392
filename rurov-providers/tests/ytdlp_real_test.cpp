// The yt-dlp provider against Debian's real yt-dlp, on media that ffmpeg makes
// in the test and serves from 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rurov/platform/process.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::providers {
namespace {

using namespace std::chrono_literals;
using core::AnalysisRequest;
using core::VariantKind;
using testing::HttpServer;
using testing::TempDir;

// The tests use fixed paths rather than a search through PATH. SetUp looks for yt-dlp and ffmpeg
// at these places and skips the test when either is absent.
constexpr const char* kYtdlp = "/usr/bin/yt-dlp";
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";

// Hands the provider the same yt-dlp binary that download() runs, so a test analyses and downloads
// with one version of the tool.
class FixedLocator final : public media::ToolLocator {
  public:
    std::optional<std::filesystem::path> locate_ytdlp() const override {
        return std::filesystem::path(kYtdlp);
    }
};

// Runs a tool to its end under a time budget, so that a hang fails loudly.
platform::CapturedOutput run_tool(const char* program, std::vector<std::string> args) {
    // Failures here are recorded with EXPECT, which does not stop the caller. If the tool can't be
    // run or passes the 120 seconds, the caller gets an empty result; if it exits with a non-zero
    // code, the caller still gets its output.
    platform::Command command = platform::hidden_command(program);
    command.args = std::move(args);
    auto r =
        platform::run_captured(std::move(command), {}, std::chrono::steady_clock::now() + 120s);
    // The conditional keeps error() from being touched on success, when r holds a value and no
    // error.
    EXPECT_TRUE(r.has_value()) << program << ": " << (r ? "" : r.error().message());
    if (!r)
        return {};
    EXPECT_EQ(r->status.code, 0) << program << " " << r->stderr_bytes;
    return std::move(*r);
}

void ffmpeg(std::vector<std::string> args) {
    // These go in front because they must precede the inputs and outputs that the callers list.
    // With -y ffmpeg overwrites an existing file instead of asking.
    args.insert(args.begin(), {"-v", "error", "-y"});
    run_tool(kFfmpeg, std::move(args));
}

// Three generated inputs that the -map options address by position: 0 is a 320x240 picture at 25
// frames a second, 1 is a 440 Hz tone, 2 is a 660 Hz tone. They have no end of their own, so each
// caller has to limit the output with -t.
const std::vector<std::string> kTestSources = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                               "-f", "lavfi", "-i", "sine=frequency=440",
                                               "-f", "lavfi", "-i", "sine=frequency=660"};

// The first list is taken by value, so joining onto kTestSources extends a copy and leaves the
// shared constant as it is.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void make_mp4(const std::filesystem::path& out) {
    // Maps the picture and the first tone only; the second tone is an unused input here. The pixel
    // format is set because the test picture is generated as RGB, while yuv420p is what players
    // commonly expect of H.264.
    ffmpeg(
        join(kTestSources, {"-t", "2", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()}));
}

// A master playlist: two video renditions and two audio renditions (ru, en).
void make_hls(const std::filesystem::path& dir) {
    // ffmpeg does not create the directory of its output files, so it has to exist beforehand.
    std::filesystem::create_directories(dir);
    // Input 0:v is mapped twice to get two encodings of one picture: v:0 keeps 320x240 at 300k,
    // v:1 is scaled to 160x120 at 100k. The stream map puts both into the audio group "aud" with
    // the two tones, so video and audio end up in separate playlists. ffmpeg replaces %v for each
    // stream, which keeps the playlists apart. HlsMasterPlaylist relies on the heights 240 and 120
    // and on the languages ru and en.
    ffmpeg(join(kTestSources, {"-t",
                               "2",
                               "-map",
                               "0:v",
                               "-map",
                               "0:v",
                               "-map",
                               "1:a",
                               "-map",
                               "2:a",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-pix_fmt",
                               "yuv420p",
                               "-s:v:1",
                               "160x120",
                               "-b:v:0",
                               "300k",
                               "-b:v:1",
                               "100k",
                               "-c:a",
                               "aac",
                               "-b:a",
                               "64k",
                               "-f",
                               "hls",
                               "-hls_time",
                               "1",
                               "-hls_playlist_type",
                               "vod",
                               "-master_pl_name",
                               "master.m3u8",
                               "-var_stream_map",
                               "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:ru,name:ru "
                               "a:1,agroup:aud,language:en,name:en",
                               (dir / "stream_%v.m3u8").string()}));
}

// One video and one audio representation.
void make_dash(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // The DASH muxer writes each mapped stream as a representation of its own, so the manifest
    // offers picture and sound separately, unlike the single file from make_mp4.
    ffmpeg(join(kTestSources, {"-t", "2", "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f",
                               "dash", "-seg_duration", "1", (dir / "manifest.mpd").string()}));
}

// A file that can't be opened gives an empty string, not an error. The /proc readers below need
// that, because a process may exit between being listed and being read.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command lines of all processes, NUL separators turned into blanks.
std::vector<std::pair<pid_t, std::string>> command_lines() {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Process directories in /proc have purely numeric names. The check drops entries such as
        // "self" or "meminfo", and it also ensures that the stoi below gets digits only.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        // Without this a needle could not span two arguments, and a printed command line would
        // contain NUL bytes.
        std::ranges::replace(cmdline, '\0', ' ');
        // Kernel threads have an empty command line, and so does a process that is gone by now;
        // neither can match a needle.
        if (!cmdline.empty())
            out.emplace_back(std::stoi(name), std::move(cmdline));
    }
    return out;
}

// Live (non-zombie) processes whose command line holds `needle`.
std::vector<pid_t> live_processes_with(std::string_view needle) {
    std::vector<pid_t> found;
    for (const auto& [pid, cmdline] : command_lines()) {
        if (cmdline.find(needle) == std::string::npos)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The stat line has the form "4711 (name) S 1 ...". The name may itself contain
        // parentheses, so the search runs from the end. The state letter stands two characters
        // after the last ")", and Z marks a zombie that has ended but has not been reaped.
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            continue;
        found.push_back(pid);
    }
    return found;
}

AnalysisRequest request_for(const std::string& link, core::Headers headers = {}) {
    AnalysisRequest r;
    // The parse result is dereferenced unchecked, so the link must be a valid URL.
    r.url = *url::Url::parse(link);
    r.headers = std::move(headers);
    return r;
}

class RealYtdlp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kYtdlp) || !std::filesystem::exists(kFfmpeg)) {
            // A skip in SetUp also keeps the test body from running, so nothing below has to check
            // for the tools again.
            GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
        }
        // Created before the test body starts, because tests write their media here and
        // serve_files() mounts the directory, which must exist for that.
        std::filesystem::create_directories(dir_ / "www");
    }

    void serve_files() {
        // A failed ASSERT leaves only this helper, not the calling test. The mount is set up
        // before the server starts. Tests call url() only after the start.
        ASSERT_TRUE(server_.server().set_mount_point("/", (dir_ / "www").string()));
        server_.start();
    }

    Result<core::MediaInfo, core::ProviderError> analyze(const std::string& link,
                                                         core::Headers headers = {}) {
        // Goes through the fixture's runner, with its default time limit.
        // TricklingServerRunsIntoTheTimeLimit calls analyze_ytdlp directly, because it needs
        // runners with limits of its own.
        return analyze_ytdlp(runner_, locator_, request_for(link, std::move(headers)), {}, true);
    }

    core::YtDlpPlan plan(const core::MediaInfo& info, core::Selection selection,
                         const std::string& link) {
        // ASSERT can't be used in a function that returns a value, so a failed plan is reported by
        // EXPECT and an empty plan is returned. std::get throws if the provider returned another
        // kind of plan.
        auto p = plan_ytdlp(info, selection, request_for(link));
        EXPECT_TRUE(p.has_value());
        return p ? std::get<core::YtDlpPlan>(*p) : core::YtDlpPlan{};
    }

    // Downloads what the plan names with yt-dlp and returns the ffprobe stream
    // types of the result ("video", "audio") in file order.
    std::vector<std::string> download(const core::YtDlpPlan& plan) {
        const auto out_dir = dir_ / "out";
        // Removes the result of an earlier download in the same test, which would otherwise be
        // counted among the files below.
        std::filesystem::remove_all(out_dir);
        // --ignore-config keeps the options of the machine's user out of the run. yt-dlp fills in
        // %(ext)s itself, so the name of the result isn't known in advance and has to be looked up
        // afterwards.
        std::vector<std::string> args = {"--ignore-config",
                                         "--no-progress",
                                         "--no-playlist",
                                         "-f",
                                         plan.format,
                                         "-o",
                                         (out_dir / "result.%(ext)s").string()};
        // Passed only when the plan asks for it. Without the option yt-dlp chooses the container
        // on its own.
        if (plan.merge_output) {
            args.emplace_back("--merge-output-format");
            args.emplace_back(core::json_name(*plan.merge_output));
        }
        // Ends the options, so that the URL is taken as an address whatever it begins with.
        args.emplace_back("--");
        args.push_back(plan.url);
        run_tool(kYtdlp, args);
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        // With the error code a missing directory yields an empty loop instead of an exception,
        // and the count below then reports the failed download.
        for (const auto& e : std::filesystem::directory_iterator(out_dir, ec))
            files.push_back(e.path());
        // Exactly one file must remain. When video and audio are fetched separately, a second file
        // would mean that they were not merged or that the parts were left behind.
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1)
            return {};
        if (plan.merge_output) {
            EXPECT_EQ(files[0].extension(), "." + std::string(core::json_name(*plan.merge_output)));
        }
        // p=0 drops the section name from the CSV, so each line is just the type of one stream.
        const auto probe = run_tool(kFfprobe, {"-v", "error", "-show_entries", "stream=codec_type",
                                               "-of", "csv=p=0", files[0].string()});
        std::vector<std::string> types;
        std::istringstream lines(probe.stdout_bytes);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty())
                types.push_back(line);
        }
        return types;
    }

    // Members are destroyed in reverse order, so the server goes before the directory it serves
    // from.
    TempDir dir_;
    HttpServer server_;
    HiddenProcessRunner runner_;
    FixedLocator locator_;
};

// One file that already holds picture and sound becomes a single variant with no separate audio
// tracks. Although mkv is requested, the plan names just that variant and sets no merge format,
// because there are no two streams to merge.
TEST_F(RealYtdlp, DirectMp4) {
    make_mp4(dir_ / "www" / "clip.mp4");
    serve_files();
    const std::string link = server_.url("/clip.mp4");
    auto info = analyze(link);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->provider, "ytdlp");
    EXPECT_EQ(info->source_url, link);
    EXPECT_EQ(info->title, "clip");
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].kind, VariantKind::video_audio);
    EXPECT_EQ(info->variants[0].container, core::Container::mp4);
    EXPECT_TRUE(info->audio_tracks.empty());

    const auto p = plan(*info, {info->variants[0].id, std::nullopt, core::OutputFormat::mkv}, link);
    EXPECT_EQ(p.format, info->variants[0].id);
    EXPECT_FALSE(p.merge_output.has_value());
    EXPECT_EQ(download(p), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(RealYtdlp, PageWithVideoElement) {
    make_mp4(dir_ / "www" / "clip.mp4");
    // The temporary stream closes at the end of this statement, so the page is fully written
    // before the server starts. The relative source "clip.mp4" resolves against the page address
    // and so leads to the file made above.
    std::ofstream(dir_ / "www" / "page.html")
        << "<html><head><title>Тестовая страница</title></head><body>"
           "<video controls><source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>";
    serve_files();
    auto info = analyze(server_.url("/page.html"));
    ASSERT_TRUE(info.has_value()) << info.error().text();
    ASSERT_TRUE(info->title.has_value());
    // Only the beginning is compared, so text that follows the page title does not fail the test.
    EXPECT_TRUE(info->title->starts_with("Тестовая страница")) << *info->title;
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].container, core::Container::mp4);
    const auto p = plan(*info, {info->variants[0].id, std::nullopt, core::OutputFormat::original},
                        server_.url("/page.html"));
    EXPECT_EQ(download(p), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(RealYtdlp, HlsMasterPlaylist) {
    make_hls(dir_ / "www" / "hls");
    serve_files();
    const std::string link = server_.url("/hls/master.m3u8");
    auto info = analyze(link);
    ASSERT_TRUE(info.has_value()) << info.error().text();

    // Video renditions first, tallest first, then one audio variant per track.
    ASSERT_GE(info->variants.size(), 2u);
    const auto& top = info->variants[0];
    EXPECT_EQ(top.kind, VariantKind::video_only);
    ASSERT_TRUE(top.resolution.has_value());
    EXPECT_EQ(top.resolution->height, 240u);
    EXPECT_EQ(info->variants[1].kind, VariantKind::video_only);
    EXPECT_EQ(info->variants[1].resolution->height, 120u);
    // Audio variants follow the two videos in the order of audio_tracks. With ru and en as the
    // only tracks there are four variants, and variants[2] and variants[3] carry the ids of tracks
    // 0 and 1.
    ASSERT_EQ(info->variants.size(), 2u + info->audio_tracks.size());
    for (std::size_t i = 0; i < info->audio_tracks.size(); ++i) {
        EXPECT_EQ(info->variants[2 + i].id, info->audio_tracks[i].id);
        EXPECT_EQ(info->variants[2 + i].kind, VariantKind::audio_only);
    }
    const auto ru = std::ranges::find(info->audio_tracks, std::optional<std::string>("ru"),
                                      &core::AudioTrack::language);
    // Must stop the test on failure, since ru is dereferenced for the plan below.
    ASSERT_NE(ru, info->audio_tracks.end());
    EXPECT_NE(std::ranges::find(info->audio_tracks, std::optional<std::string>("en"),
                                &core::AudioTrack::language),
              info->audio_tracks.end());

    // An explicit track gives the format "video id+audio id", and the chosen output format becomes
    // the merge container.
    const auto chosen = plan(*info, {top.id, ru->id, core::OutputFormat::mp4}, link);
    EXPECT_EQ(chosen.format, top.id + "+" + ru->id);
    EXPECT_EQ(chosen.merge_output, core::OutputFormat::mp4);
    EXPECT_EQ(download(chosen), (std::vector<std::string>{"video", "audio"}));

    // With no track chosen, the plan takes the first audio track. The output format "original"
    // sets no merge container, even though two streams are joined.
    const auto best = plan(*info, {top.id, std::nullopt, core::OutputFormat::original}, link);
    EXPECT_EQ(best.format, top.id + "+" + info->audio_tracks.front().id);
    EXPECT_FALSE(best.merge_output.has_value());
}

TEST_F(RealYtdlp, DashManifest) {
    make_dash(dir_ / "www" / "dash");
    serve_files();
    const std::string link = server_.url("/dash/manifest.mpd");
    auto info = analyze(link);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    // One video and one audio representation make exactly two variants, the video first.
    ASSERT_EQ(info->variants.size(), 2u);
    const auto& video = info->variants[0];
    EXPECT_EQ(video.kind, VariantKind::video_only);
    EXPECT_EQ(video.container, core::Container::mp4);
    EXPECT_EQ(video.resolution, (core::Resolution{320, 240}));
    ASSERT_TRUE(video.codecs.has_value());
    // Only the codec family is checked; the characters after avc1 encode profile and level, which
    // depend on the encoder settings.
    EXPECT_TRUE(video.codecs->starts_with("avc1")) << *video.codecs;
    ASSERT_EQ(info->audio_tracks.size(), 1u);
    EXPECT_EQ(info->variants[1].id, info->audio_tracks[0].id);
    EXPECT_EQ(info->variants[1].container, core::Container::m4a);

    // In contrast to DirectMp4, mkv does become the merge format here, because picture and sound
    // come as separate streams. No track is named, so the only one is added.
    const auto p = plan(*info, {video.id, std::nullopt, core::OutputFormat::mkv}, link);
    EXPECT_EQ(p.format, video.id + "+" + info->audio_tracks[0].id);
    EXPECT_EQ(p.merge_output, core::OutputFormat::mkv);
    EXPECT_EQ(download(p), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(RealYtdlp, HeaderValuesReachTheSiteButNoCommandLine) {
    make_mp4(dir_ / "www" / "clip.mp4");
    const std::string media = read_file(dir_ / "www" / "clip.mp4");
    // The process id makes the values differ between runs, so an options file left by another run
    // is not mistaken for one of this run. The handler searches for the fixed parts "c00k1e" and
    // "t0k3n".
    const std::string cookie = "session=c00k1e-" + std::to_string(::getpid());
    const std::string token = "Bearer t0k3n-" + std::to_string(::getpid());
    // The handler runs on the server's threads, so the test takes this lock as well before it
    // reads the collected results.
    std::mutex mutex;
    std::vector<std::string> leaks;
    std::vector<std::string> referers;
    int authorised = 0;
    server_.server().Get("/secret/clip.mp4",
                         [&](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mutex);
                             // yt-dlp is running right now: no process may show the secrets.
                             for (const auto& [pid, cmdline] : command_lines()) {
                                 if (cmdline.find("c00k1e") != std::string::npos ||
                                     cmdline.find("t0k3n") != std::string::npos) {
                                     leaks.push_back(cmdline);
                                 }
                             }
                             // Recorded before the check, so that refused requests are covered by
                             // the Referer assertion too.
                             referers.push_back(req.get_header_value("Referer"));
                             // All three values must arrive unchanged, otherwise the answer is
                             // 403. A successful analysis therefore already shows that the headers
                             // were passed on.
                             if (req.get_header_value("Cookie") != cookie ||
                                 req.get_header_value("Authorization") != token ||
                                 req.get_header_value("Accept-Language") != "ru") {
                                 res.status = 403;
                                 return;
                             }
                             ++authorised;
                             res.set_content(media, "video/mp4");
                         });
    server_.start();

    auto info = analyze(server_.url("/secret/clip.mp4"), {{"Cookie", cookie},
                                                          {"referer", "https://page.example/"},
                                                          {"Authorization", token},
                                                          {"Accept-Language", "ru"}});
    ASSERT_TRUE(info.has_value()) << info.error().text();
    std::lock_guard lock(mutex);
    EXPECT_GE(authorised, 1);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    for (const auto& r : referers)
        EXPECT_EQ(r, "https://page.example/");
    // The private options file is gone.
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        // Both conditions must hold for a failure: the name prefix and this run's cookie in the
        // content. Files of other runs that happen to be there at the same time don't count.
        EXPECT_FALSE(e.path().filename().string().starts_with("rurov-ytdlp-") &&
                     read_file(e.path()).find(cookie) != std::string::npos)
            << e.path();
    }
}

TEST_F(RealYtdlp, MissingPageIsClassified) {
    // Nothing was put into the served directory, so the server answers this address with 404.
    serve_files();
    auto info = analyze(server_.url("/missing.html"));
    ASSERT_FALSE(info.has_value());
    // A site that answers with an error is classed as unsupported, while a site that can't be
    // reached is a network failure, as ClosedPortIsANetworkFailure shows.
    EXPECT_EQ(info.error().kind, core::ProviderErrorKind::unsupported);
    EXPECT_TRUE(info.error().reason().starts_with(
        "yt-dlp не смог обработать ссылку: Unable to download webpage: HTTP Error 404"))
        << info.error().reason();
    ASSERT_EQ(info.error().diagnostics.steps.size(), 1u);
    EXPECT_TRUE(info.error().diagnostics.steps[0].starts_with("yt-dlp: [generic] "))
        << info.error().diagnostics.steps[0];
}

TEST_F(RealYtdlp, PageWithoutVideoIsUnsupported) {
    std::ofstream(dir_ / "www" / "plain.html")
        << "<html><head><title>x</title></head><body>text</body></html>";
    serve_files();
    const std::string link = server_.url("/plain.html");
    auto info = analyze(link);
    ASSERT_FALSE(info.has_value());
    // Compares the whole error, so the diagnostics must hold exactly this one step with the link
    // in it.
    EXPECT_EQ(info.error(), core::ProviderError::unsupported("Сайт не поддерживается yt-dlp",
                                                             {"yt-dlp: Unsupported URL: " + link}));
}

TEST_F(RealYtdlp, ClosedPortIsANetworkFailure) {
    // A port that was just free: bound, never listened on, closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one; getsockname
    // then reports which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    // The descriptor stays open during the analysis, so the port remains bound to a socket that
    // doesn't listen. Connections to it are refused, and no other program can take the port in the
    // meantime.
    auto info = analyze("http://127.0.0.1:" + std::to_string(port) + "/video.html");
    ::close(fd);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(),
              core::ProviderError::network(
                  "Не удалось связаться с сайтом - проверьте подключение к интернету"));
}

TEST_F(RealYtdlp, TricklingServerRunsIntoTheTimeLimit) {
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> requests{0};
    server_.server().Get("/slow.html", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
            // One byte now and then: never idle long enough for yt-dlp's own
            // socket time-out, never finished. Ends when the server goes away.
            if (server_.gate().wait(200ms))
                return false;
            return sink.write(" ", 1);
        });
    });
    server_.start();
    const std::string link = server_.url("/slow.html");
    // The limit must strike while yt-dlp reads the trickle. A loaded machine
    // may need longer than the first limit just to start yt-dlp, so a run that
    // never reached the server is repeated with a longer limit.
    for (auto limit = std::chrono::milliseconds(6s); limit <= 48s; limit *= 2) {
        const HiddenProcessRunner short_runner(limit);
        auto info = analyze_ytdlp(short_runner, locator_, request_for(link), {}, true);
        ASSERT_FALSE(info.has_value());
        // The text names 90 seconds whatever limit the runner was given, so the expectation is the
        // same in each round.
        EXPECT_EQ(info.error(),
                  core::ProviderError::network(
                      "yt-dlp не ответил за 90 секунд - проверьте подключение к интернету"));
        // Checked in every round: once the call has returned, no live process may still carry the
        // link on its command line. The link contains this server's port, which keeps unrelated
        // yt-dlp runs out of the search.
        EXPECT_TRUE(live_processes_with(link).empty());
        if (requests.load() > 0)
            return;
    }
    FAIL() << "yt-dlp never reached the test server";
}

}  // namespace
}  // namespace rurov::providers
