// The yt-dlp download: its command line, the lines it prints, and runs of a
// scripted stand-in (for what the real tool cannot be made to do on cue) and
// of the real yt-dlp against local media.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fat_mount.hpp"
#include "manager_internal.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/testing/processes.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fixture.hpp"
#include "ytdlp_download.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using stream_testing::read_file;
using stream_testing::run_shell;
using stream_testing::write_file;

const std::string kTemplate =
    "download:RUROV %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s "
    "%(progress.speed)s %(progress.eta)s";

YtDlpArgs base_args() {
    YtDlpArgs a;
    a.url = "https://video.example/watch?v=1";
    a.format = "137+140";
    a.output_stem = "/work/.rurov-t1/media";
    return a;
}

TEST(YtDlpArgs, FixedOptionsThenOutputAndUrl) {
    const std::vector<std::string> expected = {"--ignore-config",
                                               "--no-playlist",
                                               "--newline",
                                               "--no-colors",
                                               "--continue",
                                               "--no-mtime",
                                               "--encoding",
                                               "utf-8",
                                               "--progress",
                                               "--progress-template",
                                               kTemplate,
                                               "--print",
                                               "after_move:RUROV-FILE %(filepath)s",
                                               "-f",
                                               "137+140",
                                               "-o",
                                               "/work/.rurov-t1/media.%(ext)s",
                                               "--",
                                               "https://video.example/watch?v=1"};
    EXPECT_EQ(ytdlp_args(base_args()), expected);
}

TEST(YtDlpArgs, OutputFormatsAndOptionalParts) {
    struct Case {
        core::OutputFormat output;
        std::vector<std::string> inserted;
    };
    const std::vector<Case> cases = {
        {core::OutputFormat::mp4, {"--merge-output-format", "mp4", "--remux-video", "mp4"}},
        {core::OutputFormat::mkv, {"--merge-output-format", "mkv", "--remux-video", "mkv"}},
        {core::OutputFormat::webm, {"--merge-output-format", "webm", "--remux-video", "webm"}},
        {core::OutputFormat::mov, {"--merge-output-format", "mov", "--remux-video", "mov"}},
        {core::OutputFormat::mp3, {"-x", "--audio-format", "mp3"}},
        {core::OutputFormat::m4a, {"-x", "--audio-format", "m4a"}},
        {core::OutputFormat::wav, {"-x", "--audio-format", "wav"}},
    };
    for (const auto& c : cases) {
        auto a = base_args();
        a.output = c.output;
        const auto args = ytdlp_args(a);
        ASSERT_EQ(args.size(), 19 + c.inserted.size());
        EXPECT_EQ(
            std::vector<std::string>(args.begin() + 15, args.begin() + 15 + c.inserted.size()),
            c.inserted);
    }

    auto a = base_args();
    a.ffmpeg_dir = "/opt/ffmpeg/bin";
    a.rate_limit = 1'048'576;
    a.options_file = "/tmp/opts.conf";
    a.format = "-weird";
    a.url = "-url";
    a.output_stem = "/w/media.";
    const auto args = ytdlp_args(a);
    const std::vector<std::string> tail = {"-f",
                                           "-weird",
                                           "--ffmpeg-location",
                                           "/opt/ffmpeg/bin",
                                           "--limit-rate",
                                           "1048576",
                                           "--config-locations",
                                           "/tmp/opts.conf",
                                           "-o",
                                           "/w/media..%(ext)s",
                                           "--",
                                           "-url"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 13, args.end()), tail);

    // A link with credentials is in the options file only.
    a.url.reset();
    const auto without_link = ytdlp_args(a);
    EXPECT_EQ(without_link.back(), "/w/media..%(ext)s");
}

TEST(YtDlpArgs, HeadersGoToTheOptionsFileWithoutReferer) {
    const core::Headers headers = {{"Referer", "https://a/"}, {"Origin", "https://b"},
                                   {"referer", "x"},          {"REFERER", "y"},
                                   {"referer ", "kept"},      {"Cookie", "s=1; t=2"}};
    EXPECT_EQ(providers::ytdlp_header_options(headers),
              (std::vector<std::string>{"--add-header", "Origin:https://b", "--add-header",
                                        "referer :kept", "--add-header", "Cookie:s=1; t=2"}));
    // Never on the command line.
    for (const auto& arg : ytdlp_args(base_args()))
        EXPECT_NE(arg, "--add-header");
}

TEST(YtDlpLines, ProgressAndFileLines) {
    struct Case {
        std::string line;
        YtDlpLine expected;
    };
    const std::vector<Case> cases = {
        {"RUROV 500 NA 900 250.0 12", YtDlpProgressLine{500, 900, true}},
        {"RUROV NA NA NA NA NA", YtDlpProgressLine{std::nullopt, std::nullopt, false}},
        {"RUROV 10 2000 900 1 1\r", YtDlpProgressLine{10, 2000, false}},
        {"RUROV  1.9e3\t3000.7   NA NA NA  ", YtDlpProgressLine{1900, 3000, false}},
        // Past any file's size: no count.
        {"RUROV 1e30 -5 inf NA NA", YtDlpProgressLine{std::nullopt, std::nullopt, false}},
        {"RUROV 9007199254740992 1e16 NA NA NA",
         YtDlpProgressLine{9007199254740992, std::nullopt, false}},
        // A total below what is done is none; the estimate stands in.
        {"RUROV 500 400 900 NA NA", YtDlpProgressLine{500, 900, true}},
        {"RUROV 500 400 NA NA NA", YtDlpProgressLine{500, std::nullopt, false}},
        {"RUROV 1 2 3 4 5 6", std::monostate{}},
        {"RUROV 1 2 3 4", std::monostate{}},
        {"RUROVX 1 2 3 4 5", std::monostate{}},
        {"[download] 10% of 5MiB", std::monostate{}},
        {"RUROV-FILE  /w/.rurov-t1/media.mp4  ", YtDlpFileLine{"/w/.rurov-t1/media.mp4"}},
        {"RUROV-FILE /w/видео с пробелом.mkv", YtDlpFileLine{"/w/видео с пробелом.mkv"}},
        {"RUROV-FILE", std::monostate{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ytdlp_line(c.line), c.expected) << c.line;
}

TEST(YtDlpTarget, TakesTheProducedExtensionOnlyWhenItIsMedia) {
    struct Case {
        std::filesystem::path planned;
        std::filesystem::path produced;
        std::filesystem::path target;
    };
    const std::vector<Case> cases = {
        {"/d/Film.mp4", "/w/media.mkv", "/d/Film.mkv"},
        {"/d/Film.mp4", "/w/media.M4A", "/d/Film.M4A"},
        {"/d/Film", "/w/media.webm", "/d/Film.webm"},
        {"/d/Film.mp4", "/w/media", "/d/Film.mp4"},
        {"/d/Film.mp4", "/w/.hidden", "/d/Film.mp4"},
        {"/d/Film.mp4", "/w/media.desktop", "/d/Film.mp4"},
        {"/d/Film.mp4", "/w/media.exe", "/d/Film.mp4"},
        {"/d/Film.mp3", "/w/media.sh", "/d/Film.mp3"},
        {"/d/Film.mp4", "/w/media." + std::string(240, 'a'), "/d/Film.mp4"},
        {"/d/Film.mp4", "/w/media.webmx", "/d/Film.mp4"},
        {"/d/Film.mp4", "/w/media.", "/d/Film.mp4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ytdlp_target_path(c.planned, c.produced), c.target) << c.produced;
}

core::YtDlpPlan make_plan(std::string url, std::string format) {
    core::YtDlpPlan plan;
    plan.url = std::move(url);
    plan.format = std::move(format);
    return plan;
}

// Runs against a shell script standing in for yt-dlp: it records its
// arguments and the options file, then does what the test says.
class YtDlpScriptTest : public stream_testing::StreamTest {
  protected:
    void script(const std::string& body) {
        const auto path = dir_ / "bin" / "yt-dlp";
        write_file(path,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                       (dir_ / "args.txt").string() +
                       "'\n"
                       "prev=\n"
                       "for a in \"$@\"; do\n"
                       "  if [ \"$prev\" = --config-locations ]; then cp \"$a\" '" +
                       (dir_ / "options.txt").string() +
                       "';"
                       " stat -c %a \"$a\" > '" +
                       (dir_ / "mode.txt").string() +
                       "'; fi\n"
                       "  prev=$a\n"
                       "done\n" +
                       body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        tools_.ytdlp = path;
    }

    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "args.txt"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    Result<std::filesystem::path, DownloadError> run(
        core::OutputFormat output = core::OutputFormat::original) {
        std::filesystem::create_directories(work());
        return run_ytdlp(context_, output, plan_, tools_, work(), *system_file_ops());
    }

    core::YtDlpPlan plan_ = make_plan("https://video.example/watch?v=1", "18");
    media::ToolPaths tools_;
};

TEST_F(YtDlpScriptTest, ReportsProgressAndTheFinishedFile) {
    script(
        "echo 'RUROV 100 NA 1000 5.0 3'\n"
        "echo '[download] something else'\n"
        "echo 'RUROV 600 2000 NA NA NA'\n"
        "echo media > \"" +
        work().string() +
        "/media.webm\"\n"
        "echo 'RUROV-FILE " +
        work().string() + "/media.webm  '\n");
    plan_.headers = {{"Referer", "https://page/"}, {"Authorization", "Bearer secret"}};
    plan_.referer = "https://page/";
    tools_.ffmpeg = "/opt/ff/ffmpeg";
    context_.limiter->set_limit(1000);  // KiB/s, shared by three jobs
    context_.max_concurrent = 3;

    auto file = run(core::OutputFormat::mp4);
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(*file, work() / "media.webm");
    EXPECT_EQ(context_.progress->bytes_done.load(), 600u);
    EXPECT_EQ(context_.progress->bytes_total.load(), 2000u);

    const auto a = args();
    const auto at = [&](const std::string& name) { return std::find(a.begin(), a.end(), name); };
    // The limit is paid at the run's proxy, out of the budget all downloads
    // share: yt-dlp gets no rate of its own.
    EXPECT_EQ(at("--limit-rate"), a.end());
    EXPECT_EQ(*(at("--ffmpeg-location") + 1), "/opt/ff");
    EXPECT_EQ(*(at("-o") + 1), "media.%(ext)s");
    // The referer and the secret are only in the private options file.
    for (const auto& arg : a) {
        EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("page"), std::string::npos) << arg;
    }
    // The proxy's link (it holds the run's token) comes first.
    const std::string options = read_file(dir_ / "options.txt");
    const std::string head = "# coding: utf-8\n'--proxy'\n'";
    ASSERT_TRUE(options.starts_with(head)) << options;
    const auto link_end = options.find("'\n", head.size());
    ASSERT_NE(link_end, std::string::npos) << options;
    const std::string proxy = options.substr(head.size(), link_end - head.size());
    EXPECT_TRUE(proxy.starts_with("http://rurov:") &&
                proxy.find("@127.0.0.1:") != std::string::npos)
        << proxy;
    EXPECT_EQ(options.substr(link_end + 2),
              "'--referer'\n'https://page/'\n"
              "'--add-header'\n'Authorization:Bearer secret'\n");
    EXPECT_EQ(read_file(dir_ / "mode.txt"), "600\n");
}

// Referers, header values and a link's user name and password never reach
// the command line, where every local user can read them; the options file
// is gone when the run has ended.
TEST_F(YtDlpScriptTest, SecretsGoOnlyIntoTheOptionsFile) {
    struct Case {
        std::string url;
        std::optional<std::string> referer;
        std::string options;  // the options file after its coding line
    };
    const std::vector<Case> cases = {
        {"https://user:pa55@video.example/watch?v=1", std::nullopt,
         "'https://user:pa55@video.example/watch?v=1'\n"},
        {"https://video.example/watch?v=1", "https://page.example/?key=pa55",
         "'--referer'\n'https://page.example/?key=pa55'\n"},
    };
    for (const auto& c : cases) {
        script("touch '" + work().string() + "/media.mp4'; echo 'RUROV-FILE media.mp4'\n");
        plan_.url = c.url;
        plan_.referer = c.referer;
        ASSERT_TRUE(run()) << c.url;
        for (const auto& arg : args())
            EXPECT_EQ(arg.find("pa55"), std::string::npos) << arg;
        EXPECT_EQ(read_file(dir_ / "options.txt"), "# coding: utf-8\n" + c.options);
        EXPECT_EQ(read_file(dir_ / "mode.txt"), "600\n");
        // The file yt-dlp was given is gone now.
        const auto a = args();
        const auto at = std::find(a.begin(), a.end(), "--config-locations");
        ASSERT_NE(at, a.end());
        EXPECT_FALSE(std::filesystem::exists(*(at + 1))) << *(at + 1);
    }
}

TEST_F(YtDlpScriptTest, LocalLinksAreRefusedBeforeItStarts) {
    script("touch '" + work().string() + "/media.mp4'; echo 'RUROV-FILE media.mp4'\n");
    context_.allow_local = false;
    for (const std::string url :
         {"http://127.0.0.1:9/v", "http://LOCALHOST./v", "http://[::1]/v"}) {
        plan_.url = url;
        auto file = run();
        ASSERT_FALSE(file) << url;
        EXPECT_EQ(to_string(file.error()),
                  "Источник не поддерживается: Ссылка ведёт на локальный или внутренний адрес - "
                  "запрос заблокирован")
            << url;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "args.txt")) << url;
    }
}

TEST_F(YtDlpScriptTest, WithoutALimitNoRateIsPassed) {
    script("touch '" + work().string() + "/media.mp4'; echo 'RUROV-FILE " + work().string() +
           "/media.mp4'\n");
    ASSERT_TRUE(run());
    const auto a = args();
    EXPECT_EQ(std::find(a.begin(), a.end(), "--limit-rate"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "--config-locations"), a.end());
}

TEST_F(YtDlpScriptTest, EndingsThatAreFailures) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"touch '" + work().string() + "/media.mp4'\n",
         "yt-dlp завершился, но не сообщил итоговый файл"},
        {"echo 'RUROV-FILE /nowhere/media.mkv'\n",
         "Файл скачан не полностью: файл /nowhere/media.mkv не найден после загрузки"},
        // Only a "media." file in the work folder is ever taken.
        {"echo 'RUROV-FILE /etc/passwd'\n",
         "Файл скачан не полностью: файл /etc/passwd не найден после загрузки"},
        {"ln -s /etc/passwd media.txt; echo 'RUROV-FILE media.txt'\n",
         "Файл скачан не полностью: файл media.txt не найден после загрузки"},
        {"echo 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found' >&2; exit "
         "1\n",
         ""},
    };
    for (const auto& c : cases) {
        script(c.body);
        auto file = run();
        ASSERT_FALSE(file);
        if (!c.expected.empty()) {
            EXPECT_EQ(to_string(file.error()), c.expected);
        } else {
            // yt-dlp's own report, classified; not a generic runner text.
            EXPECT_NE(file.error().kind(), DownloadErrorKind::message);
            EXPECT_NE(file.error().kind(), DownloadErrorKind::stopped);
        }
    }

    tools_.ytdlp.reset();
    auto missing = run();
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "Для этого сайта нужен yt-dlp - установите его в разделе «Настройки → Инструменты»");

    tools_.ytdlp = dir_ / "bin" / "not-there";
    auto unstartable = run();
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(to_string(unstartable.error()),
              "Не удалось запустить yt-dlp: программа или нужный ей файл не найдены");
}

// Counts no download has: a total or an estimate below the bytes done (a
// second format's, or a site's slip), and numbers past any file (1e300,
// infinity). Each is no count: the progress shown keeps the last bytes done,
// its share never passes 100 %, and the row would keep no size, or the one
// yt-dlp states.
TEST_F(YtDlpScriptTest, HostileCountsAreNoCounts) {
    struct Case {
        const char* name;
        std::string lines;  // after "RUROV 500 2000 NA 1.0 1"
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        bool estimated;
    };
    const Case cases[] = {
        {"a total below done", "RUROV 673470 1000 NA 5.0 3", 673'470, std::nullopt, false},
        {"an estimate below done", "RUROV 673470 NA 1000 5.0 3", 673'470, std::nullopt, false},
        {"a total below done beside an estimate above it", "RUROV 5000 1000 9000 NA NA", 5'000,
         9'000, true},
        {"bytes done of 1e300", "RUROV 1e300 2000 NA NA NA", 500, 2'000, false},
        {"bytes done of 2^64", "RUROV 18446744073709551616 NA NA NA NA", 500, std::nullopt, false},
        {"bytes done of infinity", "RUROV inf 2000 NA NA NA", 500, 2'000, false},
        {"bytes done of 1e300 below a total", "RUROV 1e300 400 NA NA NA", 500, std::nullopt, false},
        {"a total of 1e300", "RUROV 600 1e300 NA NA NA", 600, std::nullopt, false},
        {"an estimate of 1e300", "RUROV 600 NA 1e300 NA NA", 600, std::nullopt, false},
        {"an exact total", "RUROV 600 3000 NA NA NA", 600, 3'000, false},
        {"an estimate", "RUROV 600 NA 3000 NA NA", 600, 3'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context_.progress = std::make_shared<core::JobProgress>();
        script("echo 'RUROV 500 2000 NA 1.0 1'\necho '" + c.lines + "'\n");
        ASSERT_FALSE(run());  // no file named
        const TaskProgress shown = make_progress("t", *context_.progress, 100.0);
        EXPECT_EQ(shown.bytes_done, c.done);
        EXPECT_EQ(shown.bytes_total, c.total);
        EXPECT_EQ(shown.total_estimated, c.estimated);
        if (shown.bytes_total) {
            EXPECT_LE(shown.bytes_done, *shown.bytes_total) << "a share over 100 %";
        }
        EXPECT_EQ(stored_total(shown), c.estimated ? std::nullopt : c.total);
    }
}

// The tool starts in the work folder and writes there by a relative name;
// the folder's name is in none of its arguments.
TEST_F(YtDlpScriptTest, RunsInTheWorkFolderWhoseNameIsNoArgument) {
    script("pwd -P > '" + (dir_ / "cwd.txt").string() +
           "'\n"
           "touch media.mkv; echo \"RUROV-FILE $(pwd)/media.mkv\"\n");
    auto file = run();
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(*file, work() / "media.mkv");
    EXPECT_EQ(read_file(dir_ / "cwd.txt"), std::filesystem::canonical(work()).string() + "\n");
    for (const auto& arg : args())
        EXPECT_EQ(arg.find(".rurov-t1"), std::string::npos) << arg;
}

TEST_F(YtDlpScriptTest, StopKillsTheToolAndWhatItStarted) {
    script("echo 'RUROV 1 NA NA NA NA'\nsleep 60 &\nsleep 60\n");
    std::optional<Result<std::filesystem::path, DownloadError>> result;
    std::jthread runner([&] { result = run(); });
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return context_.progress->bytes_done.load() == 1; }, 20s));
    stop_.request_stop();
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), DownloadError::stopped());
    EXPECT_TRUE(rurov::testing::wait_for(
        [] {
            rurov::testing::reap_children();
            return rurov::testing::live_children().empty();
        },
        10s));
}

// Eight seconds of picture and tone, as one MP4 ("video.mp4") and as HLS
// ("index.m3u8" of "seg000.ts" on), for the suite.
class YtDlpMedia : public stream_testing::FolderMedia {
  public:
    explicit YtDlpMedia(stream_testing::MediaFolder folder) : FolderMedia(std::move(folder)) {
        int status = 0;
        run_shell(
            "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=640x360:rate=25:duration=8 -f "
            "lavfi -i "
            "sine=frequency=440:duration=8 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
            "-c:a aac "
            "-shortest '" +
                (dir_.path() / "video.mp4").string() +
                "' 2>&1 && "
                "ffmpeg -nostdin -y -v error -i '" +
                (dir_.path() / "video.mp4").string() +
                "' -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename '" +
                (dir_.path() / "seg%03d.ts").string() + "' '" +
                (dir_.path() / "index.m3u8").string() + "' 2>&1",
            &status);
        ok_ = status == 0;
    }
    // As kept: all of it in its folder.
    using FolderMedia::FolderMedia;

    const std::filesystem::path& path() const { return dir_.path(); }
};

// The real yt-dlp against local media.
class YtDlpRealTest : public stream_testing::SuiteMedia<YtDlpMedia, stream_testing::StreamTest> {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        ASSERT_TRUE(media_->ok());
        if (!std::filesystem::exists("/usr/bin/yt-dlp"))
            GTEST_SKIP() << "yt-dlp is not installed";
        server_.put_folder(media_->path());
        tools_.ytdlp = "/usr/bin/yt-dlp";
        tools_.ffmpeg = "/usr/bin/ffmpeg";
        context_.max_concurrent = 1;
    }

    Result<std::filesystem::path, DownloadError> run(const std::string& path,
                                                     core::OutputFormat output) {
        return run_in(work(), path, output);
    }
    Result<std::filesystem::path, DownloadError> run_in(const std::filesystem::path& folder,
                                                        const std::string& path,
                                                        core::OutputFormat output) {
        std::filesystem::create_directories(folder);
        const core::YtDlpPlan plan = make_plan(server_.url(path), "best");
        return run_ytdlp(context_, output, plan, tools_, folder, *system_file_ops());
    }

    MediaServer server_;
    media::ToolPaths tools_;
};

TEST_F(YtDlpRealTest, DownloadsAFileWithProgress) {
    auto file = run("/video.mp4", core::OutputFormat::original);
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(file->parent_path(), work());
    EXPECT_EQ(read_file(*file), read_file(media_->path() / "video.mp4"));
    EXPECT_EQ(context_.progress->bytes_done.load(), std::filesystem::file_size(*file));
}

// The referer reaches the site although it is on no command line.
TEST_F(YtDlpRealTest, RefererReachesTheSite) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> referers;
    };
    const auto seen = std::make_shared<Seen>();
    server_.before = [seen](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(seen->mutex);
        seen->referers.push_back(req.get_header_value("Referer"));
        return false;
    };
    core::YtDlpPlan plan = make_plan(server_.url("/video.mp4"), "best");
    plan.referer = "https://page.example/watch?key=s3cret";
    std::filesystem::create_directories(work());
    auto file =
        run_ytdlp(context_, core::OutputFormat::original, plan, tools_, work(), *system_file_ops());
    ASSERT_TRUE(file) << to_string(file.error());
    std::lock_guard lock(seen->mutex);
    ASSERT_FALSE(seen->referers.empty());
    for (const auto& referer : seen->referers)
        EXPECT_EQ(referer, *plan.referer);
}

TEST_F(YtDlpRealTest, DownloadsAnHlsLink) {
    auto file = run("/index.m3u8", core::OutputFormat::mp4);
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(file->extension(), ".mp4");
    EXPECT_EQ(run_shell("ffmpeg -v error -i '" + file->string() + "' -f null - 2>&1"), "");
    EXPECT_GT(context_.progress->bytes_done.load(), 0u);
}

TEST_F(YtDlpRealTest, AudioOutputHasAudioOnly) {
    auto file = run("/video.mp4", core::OutputFormat::mp3);
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(file->extension(), ".mp3");
    EXPECT_EQ(run_shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                        file->string() + "'"),
              "audio\n");
}

// Through the whole ytDlp road: a site's odd extension never reaches the
// download folder; the file keeps the planned one.
TEST_F(YtDlpRealTest, SiteChosenExtensionsGiveThePlannedOne) {
    const std::string body = read_file(media_->path() / "video.mp4");
    for (const std::string& path :
         {std::string("/evil.desktop"), "/long." + std::string(240, 'a')}) {
        server_.put(path, body);
        auto placed =
            run_plan(context_, task_, core::DownloadPlan{make_plan(server_.url(path), "best")},
                     tools_, *system_file_ops());
        ASSERT_TRUE(placed) << path << ": " << to_string(placed.error());
        EXPECT_EQ(*placed, dir_ / "out" / "Film.mp4") << path;
        EXPECT_EQ(read_file(*placed), body) << path;
        std::filesystem::remove(*placed);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
}

// A download folder whose name holds what yt-dlp would expand ("$HOME",
// "%(title)s") or bytes that are not UTF-8: everything stays inside it.
TEST_F(YtDlpRealTest, FolderNameIsNeverExpanded) {
    const std::filesystem::path home = dir_ / "home";
    std::filesystem::create_directories(home);
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const std::filesystem::path folder = dir_ / "dl" / "$HOME" / "%(title)s ~" / "bad\xff\xfe";
    task_.output_path = (folder / "Film.mp4").string();

    auto placed =
        run_plan(context_, task_, core::DownloadPlan{make_plan(server_.url("/video.mp4"), "best")},
                 tools_, *system_file_ops());
    if (old_home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, folder / "Film.mp4");
    EXPECT_EQ(read_file(*placed), read_file(media_->path() / "video.mp4"));

    // Nothing but the database lies outside the chosen folder, and no
    // folder was made but the chosen one and its parents.
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        const auto& p = entry.path();
        const auto rel = p.lexically_relative(dir_.path());
        if (*rel.begin() == "data")
            continue;
        if (p == home || p == folder.parent_path().parent_path().parent_path() ||
            p == folder.parent_path().parent_path() || p == folder.parent_path() || p == folder) {
            continue;
        }
        if (p.parent_path() == folder)
            continue;
        strays.push_back(rel.string());
    }
    EXPECT_TRUE(strays.empty()) << strays.front();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(YtDlpRealTest, PauseKillsItAndResumeContinues) {
    // The file trickles out (64 KiB every 50 ms) until the first run is stopped.
    const auto body = std::make_shared<const std::string>(read_file(media_->path() / "video.mp4"));
    const auto slow = std::make_shared<std::atomic<bool>>(true);
    // cpp-httplib applies a Range header to the provider itself.
    server_.before = [body, slow](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/slow.mp4")
            return false;
        res.set_content_provider(
            body->size(), "video/mp4",
            [body, slow](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (*slow)
                    std::this_thread::sleep_for(50ms);
                const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                sink.write(body->data() + offset, n);
                return true;
            });
        return true;
    };
    std::optional<Result<std::filesystem::path, DownloadError>> first;
    std::jthread runner([&] { first = run("/slow.mp4", core::OutputFormat::original); });
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] { return context_.progress->bytes_done.load() > 200'000; }, 60s));
    stop_.request_stop();
    runner.join();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error(), DownloadError::stopped());
    EXPECT_TRUE(rurov::testing::wait_for(
        [] {
            rurov::testing::reap_children();
            return rurov::testing::live_children().empty();
        },
        10s));

    *slow = false;
    server_.clear_log();
    new_token();
    auto second = run("/slow.mp4", core::OutputFormat::original);
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_EQ(read_file(*second), *body);
    bool continued = false;
    for (const auto& range : server_.range_log()) {
        if (range.starts_with("bytes=") && !range.starts_with("bytes=0-"))
            continued = true;
    }
    std::string ranges;
    for (const auto& range : server_.range_log())
        ranges += "[" + range + "] ";
    EXPECT_TRUE(continued) << "the second run did not continue the partial file: " << ranges;
}

// On FAT through FUSE yt-dlp's partial file of an earlier run is not
// continued (fusefat refuses bytes appended to a file opened anew, or writes
// them elsewhere): the run after it fetches the file afresh, whole. Here the
// partial file a killed run left holds the video's first 256 KiB, a length
// at whose end fusefat puts appended bytes elsewhere.
class YtDlpFatTest : public YtDlpRealTest {
  protected:
    testing::FatMount fat_;
};

TEST_F(YtDlpFatTest, AnEarlierPartialFileEndsWholeOnFat) {
    SKIP_WITHOUT_FAT(fat_);
    const auto folder = fat_.path() / ".rurov-t1";
    std::filesystem::create_directories(folder);
    const std::string body = read_file(media_->path() / "video.mp4");
    write_file(folder / "media.mp4.part", std::string_view(body).substr(0, 256 * 1024));
    auto file = run_in(folder, "/video.mp4", core::OutputFormat::original);
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_TRUE(read_file(*file) == body) << "the file differs from the served one";
}

}  // namespace
}  // namespace rurov::download
