// Whole stream downloads of media that ffmpeg makes in the test set-up,
// served from a local server: clear, AES-128 (sequence-number and explicit
// IV), fMP4 with an initialisation section, byte ranges, a master playlist
// with a separate audio group, and DASH with video and audio. Every result
// must decode and carry the source's video frames.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "runner_paths.hpp"
#include "rurov/core/net.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;
using stream_testing::write_file;

const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kIvHex = "0f0e0d0c0b0a09080706050403020100";

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The media every test serves, made once for the whole suite.
class Media {
  public:
    explicit Media(stream_testing::MediaFolder folder) : dir_(std::move(folder)) {
        const auto& d = dir_.path();
        ok_ = run(
            {"-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi -i "
             "sine=frequency=440:duration=6",
             "-c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p",
             "-c:a aac -b:a 64k -shortest", quote(d / "src.mp4")});
        const std::string src = "-i " + quote(d / "src.mp4");
        const std::string hls = "-f hls -hls_time 1 -hls_playlist_type vod";
        std::filesystem::create_directories(d / "clear");
        ok_ = ok_ && run({src, "-c copy", hls, "-hls_segment_filename",
                          quote(d / "clear/seg%03d.ts"), quote(d / "clear/index.m3u8")});

        // AES-128: the key URI, the key file, and for "iv" an explicit IV.
        for (const std::string name : {"aes", "iv"}) {
            std::filesystem::create_directories(d / name);
            write_file(d / name / "key.bin", unhex(kKeyHex));
            std::string info = "key.bin\n" + (d / name / "key.bin").string() + "\n";
            if (name == "iv")
                info += kIvHex + "\n";
            write_file(d / (name + ".keyinfo"), info);
            ok_ = ok_ && run({src, "-c copy", hls, "-hls_key_info_file",
                              quote(d / (name + ".keyinfo")), "-hls_segment_filename",
                              quote(d / name / "seg%03d.ts"), quote(d / name / "index.m3u8")});
        }

        std::filesystem::create_directories(d / "fmp4");
        ok_ = ok_ &&
              run({src, "-c copy", hls, "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4",
                   "-hls_segment_filename", quote(d / "fmp4/seg%03d.m4s"),
                   quote(d / "fmp4/index.m3u8")});

        std::filesystem::create_directories(d / "ranges");
        ok_ = ok_ &&
              run({src, "-c copy", hls, "-hls_flags single_file", quote(d / "ranges/index.m3u8")});

        std::filesystem::create_directories(d / "master");
        ok_ = ok_ && run({src, "-map 0:v -c copy", hls, "-hls_segment_filename",
                          quote(d / "master/v%03d.ts"), quote(d / "master/video.m3u8")});
        ok_ = ok_ && run({src, "-map 0:a -c copy", hls, "-hls_segment_filename",
                          quote(d / "master/a%03d.ts"), quote(d / "master/audio.m3u8")});
        write_file(d / "master/master.m3u8",
                   "#EXTM3U\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
                   "DEFAULT=YES,URI=\"audio.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,CODECS=\"avc1.42c00d,"
                   "mp4a.40.2\",AUDIO=\"aud\"\n"
                   "video.m3u8\n");

        std::filesystem::create_directories(d / "dash");
        ok_ = ok_ && run({src,
                          "-map 0:v -map 0:a -c copy -f dash -seg_duration 1 -use_template 1 "
                          "-use_timeline 1",
                          "-adaptation_sets 'id=0,streams=v id=1,streams=a'",
                          quote(d / "dash/manifest.mpd")});
        source_frames_ = video_frames(d / "src.mp4");
    }

    // As kept: its folder, and the frames of its source.
    Media(stream_testing::MediaFolder folder, stream_testing::MediaRecord& record)
        : dir_(std::move(folder)) {
        record.take(ok_);
        record.take(source_frames_);
    }
    void keep(stream_testing::MediaRecord& record) const {
        record.put(ok_);
        record.put(source_frames_);
    }

    bool ok() const { return ok_ && !source_frames_.empty(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::vector<std::string>& source_frames() const { return source_frames_; }

    // The hash of every decoded video frame, in order.
    static std::vector<std::string> video_frames(const std::filesystem::path& file) {
        const std::string out = run_shell("ffmpeg -v error -i " + quote(file) +
                                          " -map 0:v:0 -f framemd5 - 2>/dev/null");
        std::vector<std::string> hashes;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            hashes.push_back(line.substr(line.rfind(',') + 1));
        }
        return hashes;
    }

    // The kinds of the file's streams ("video", "audio"), in order. An MPEG-TS
    // file lists its programs' streams first, in a block of their own.
    static std::string stream_kinds(const std::filesystem::path& file) {
        const std::string out = run_shell(
            "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quote(file));
        const auto blank = out.rfind("\n\n");
        return blank == std::string::npos ? out : out.substr(blank + 2);
    }

  private:
    static bool run(std::initializer_list<std::string> parts) {
        return stream_testing::run_ffmpeg(parts);
    }

    stream_testing::MediaFolder dir_;
    bool ok_ = false;
    std::vector<std::string> source_frames_;
};

core::NetConfig net_config() {
    core::NetConfig config;
    config.allow_local = true;
    return config;
}

// The segment paths ("/aes/seg000.ts") whose records say done.
std::set<std::string> finished_segments(db::SqliteTaskRepository& store, const std::string& dir) {
    std::set<std::string> finished;
    auto records = store.segments("t1");
    EXPECT_TRUE(records);
    if (!records)
        return finished;
    for (const auto& r : *records) {
        if (r.done)
            finished.insert(r.url.substr(r.url.find(dir)));
    }
    return finished;
}

class StreamMediaTest : public stream_testing::SuiteMedia<Media, stream_testing::StreamTest> {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        ASSERT_TRUE(media_->ok()) << "ffmpeg could not make the test media";
        for (const auto& sub : {"clear", "aes", "iv", "fmp4", "ranges", "master", "dash"}) {
            server_.put_folder(media_->dir() / sub, std::string(sub) + "/");
        }
        tools_.ffmpeg = "/usr/bin/ffmpeg";
        tools_.ffprobe = "/usr/bin/ffprobe";
        context_.connections = 4;
    }

    core::HlsPlan hls(const std::string& path) {
        core::HlsPlan plan;
        plan.playlist_url = server_.url(path);
        return plan;
    }

    // Tracks, segments, join, check and placement, as the plan runner does.
    Result<std::filesystem::path, DownloadError> run(
        const core::DownloadPlan& plan, core::OutputFormat output = core::OutputFormat::original,
        const std::string& target_name = "Film.mp4") {
        task_.selection.output = output;
        const auto target = dir_ / "out" / target_name;
        Result<std::vector<StreamTrack>, DownloadError> tracks =
            fail(DownloadError::other("no plan"));
        if (const auto* h = std::get_if<core::HlsPlan>(&plan))
            tracks = build_hls_tracks(context_, *h, output);
        if (const auto* d = std::get_if<core::DashPlan>(&plan))
            tracks = build_dash_tracks(context_, *d, output);
        if (!tracks)
            return fail(std::move(tracks.error()));
        bool processing = false;
        JobContext context = context_;
        context.on_processing = [&] { processing = true; };
        auto placed = download_streams(JobRun{context, task_, tools_, *system_file_ops(), work()},
                                       *tracks, target);
        if (placed) {
            EXPECT_TRUE(processing);
        }
        return placed;
    }

    void expect_source_video(const std::filesystem::path& file) {
        EXPECT_EQ(stream_testing::decode_errors(file), "");
        EXPECT_EQ(Media::video_frames(file), media_->source_frames());
    }

    // The AES playlist run again after a run that ended with some pieces
    // recorded finished: none of those is fetched again, and the file is
    // the source video.
    void expect_resume_fetches_only_the_rest() {
        const auto finished = finished_segments(*store_, "/aes/");
        EXPECT_GE(finished.size(), 3u);
        server_.clear_log();
        new_token();
        auto placed = run(hls("/aes/index.m3u8"));
        ASSERT_TRUE(placed) << to_string(placed.error());
        for (const auto& path : server_.log())
            EXPECT_FALSE(finished.contains(path)) << path << " fetched again";
        expect_source_video(*placed);
    }

    MediaServer server_;
    media::ToolPaths tools_;
};

TEST_F(StreamMediaTest, HlsVariantsDecodeToTheSourceFrames) {
    for (const std::string name : {"clear", "aes", "iv", "fmp4", "ranges"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        new_token();
        server_.clear_log();
        auto placed =
            run(hls("/" + name + "/index.m3u8"), core::OutputFormat::original, name + ".mp4");
        ASSERT_TRUE(placed) << to_string(placed.error());
        expect_source_video(*placed);
        EXPECT_EQ(Media::stream_kinds(*placed), "video\naudio\n");
        if (name == "aes" || name == "iv") {
            EXPECT_EQ(server_.hits("/" + name + "/key.bin"), 1);
        }
        if (name == "ranges") {
            for (const auto& range : server_.range_log()) {
                if (!range.empty()) {
                    EXPECT_TRUE(range.starts_with("bytes=")) << range;
                }
            }
        }
    }
}

TEST_F(StreamMediaTest, MasterWithSeparateAudioIsMerged) {
    const providers::ProviderHttp http{core::build_http_client(net_config()), true};
    core::AnalysisRequest request{
        *url::Url::parse(server_.url("/master/master.m3u8")), {}, std::nullopt};
    auto info = providers::analyze_hls(http, "hls", request, http::kUserAgent);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_FALSE(info->audio_tracks.empty());
    core::Selection selection{info->variants[0].id, info->audio_tracks[0].id,
                              core::OutputFormat::mkv};
    auto plan = providers::plan_hls(http, selection, request, http::kUserAgent);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(std::get<core::HlsPlan>(*plan).audio_playlist_url);

    auto placed = run(*plan, core::OutputFormat::mkv, "Film.mkv");
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(placed->filename(), "Film.mkv");
    expect_source_video(*placed);
    EXPECT_EQ(Media::stream_kinds(*placed), "video\naudio\n");

    // An audio output takes the audio playlist alone.
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    new_token();
    server_.clear_log();
    placed = run(*plan, core::OutputFormat::mp3, "Film.mp3");
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(Media::stream_kinds(*placed), "audio\n");
    EXPECT_EQ(server_.hits("/master/video.m3u8"), 0);
    EXPECT_EQ(stream_testing::decode_errors(*placed), "");
}

TEST_F(StreamMediaTest, DashVideoAndAudioAreMerged) {
    core::DashPlan plan;
    plan.mpd_url = server_.url("/dash/manifest.mpd");
    plan.video_id = "0";
    plan.audio_id = "1";
    auto placed = run(plan, core::OutputFormat::original);
    ASSERT_TRUE(placed) << to_string(placed.error());
    expect_source_video(*placed);
    EXPECT_EQ(Media::stream_kinds(*placed), "video\naudio\n");

    // The audio representation alone, as m4a.
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    new_token();
    plan.video_id.reset();
    auto tracks = build_dash_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ((*tracks)[0].extension, "m4a");
    EXPECT_TRUE((*tracks)[0].init_segment);
    // Each piece plays as long as the template says, which the progress
    // estimate reads.
    for (const StreamSegment& segment : (*tracks)[0].media_segments)
        EXPECT_GT(segment.micros, 0u) << segment.url;

    plan.audio_id = "gone";
    auto missing = build_dash_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "Поток «gone» пропал из манифеста - проанализируйте ссылку заново");
}

TEST_F(StreamMediaTest, PauseAndResumeFetchNoFinishedPieceAgain) {
    // Every segment after the third waits until the test lets it go.
    server_.hold([](const std::string& path) {
        return path.starts_with("/aes/seg") && path >= "/aes/seg003.ts";
    });
    context_.connections = 2;
    std::optional<Result<std::filesystem::path, DownloadError>> first;
    std::jthread runner([&] { first = run(hls("/aes/index.m3u8")); });
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return context_.progress->parts_done.load() >= 3; }, 30s));
    stop_.request_stop();  // pause
    runner.join();
    server_.release();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error(), DownloadError::stopped());

    // Resume: only the missing pieces are fetched, the key once more.
    expect_resume_fetches_only_the_rest();
}

// The variant's bit rate × the playlist's 6 s is the size expected of its
// track, unless the rate is past any stream's; an audio rendition fetched beside it is covered by
// that rate, and one fetched alone has no rate of its own.
TEST_F(StreamMediaTest, HlsTracksExpectTheVariantsBitRate) {
    core::HlsPlan plan = hls("/clear/index.m3u8");
    auto bare = build_hls_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_TRUE(bare) << to_string(bare.error());
    EXPECT_FALSE(bare->front().expected_bytes);
    // The pieces' EXTINF durations, read for the progress estimate, add up
    // to the playlist's 6 s.
    std::uint64_t micros = 0;
    for (const StreamSegment& segment : bare->front().media_segments) {
        EXPECT_GT(segment.micros, 0u) << segment.url;
        micros += segment.micros;
    }
    EXPECT_EQ(micros, 6'000'000u);

    plan.bandwidth = 800'000;
    auto one = build_hls_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_TRUE(one) << to_string(one.error());
    ASSERT_TRUE(one->front().expected_bytes);
    EXPECT_GT(*one->front().expected_bytes, 590'000u);
    EXPECT_LT(*one->front().expected_bytes, 610'000u);

    // 1.2 × 10^19 bits/s would make the 6 s nine exabytes: no stream's rate.
    plan.bandwidth = 12'000'000'000'000'000'000U;
    auto absurd = build_hls_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_TRUE(absurd) << to_string(absurd.error());
    EXPECT_EQ(absurd->front().expected_bytes, std::nullopt);
    plan.bandwidth = 800'000;

    plan.audio_playlist_url = server_.url("/fmp4/index.m3u8");
    auto two = build_hls_tracks(context_, plan, core::OutputFormat::mkv);
    ASSERT_TRUE(two) << to_string(two.error());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(two->front().expected_bytes, one->front().expected_bytes);
    EXPECT_EQ(two->back().expected_bytes, 0u);
    auto sound = build_hls_tracks(context_, plan, core::OutputFormat::mp3);
    ASSERT_TRUE(sound) << to_string(sound.error());
    ASSERT_EQ(sound->size(), 1u);
    EXPECT_FALSE(sound->front().expected_bytes);
}

TEST_F(StreamMediaTest, InterruptedRunWithLeftoversResumes) {
    // What a killed run leaves: finished pieces without records, a record
    // whose piece file was cut short, a half-written temporary file and a
    // joining file of garbage.
    auto tracks =
        build_hls_tracks(context_, hls("/clear/index.m3u8"), core::OutputFormat::original);
    ASSERT_TRUE(tracks);
    ASSERT_TRUE(download_stream(context_, *tracks, work()));
    auto records = store_->segments("t1");
    ASSERT_TRUE(records);
    ASSERT_GE(records->size(), 4u);
    (*records)[0].done = false;  // the record never got written
    ASSERT_TRUE(store_->upsert_segment("t1", (*records)[0]));
    const auto cut = part_path(work(), 0, 1);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    write_file(work() / "0-000002.tmp", "half");
    write_file(track_joining_path(work(), 0, "ts"), "garbage");

    server_.clear_log();
    new_token();
    auto placed = run(hls("/clear/index.m3u8"), core::OutputFormat::original, "second.ts");
    ASSERT_TRUE(placed) << to_string(placed.error());
    const auto log = server_.log();
    const std::set<std::string> fetched(log.begin(), log.end());
    EXPECT_EQ(fetched,
              (std::set<std::string>{"/clear/index.m3u8", "/clear/seg000.ts", "/clear/seg001.ts"}));
    expect_source_video(*placed);
}

// The child half of the next test: a run of the playlist in
// RUROV_STREAM_CHILD_URL into the store and work folder given by the parent,
// until the parent kills it. Disabled, so that ctest does not list it; the
// parent runs it on purpose.
TEST(StreamKilledRun, DISABLED_Child) {
    const char* url = std::getenv("RUROV_STREAM_CHILD_URL");
    const char* data = std::getenv("RUROV_STREAM_CHILD_DATA");
    if (!url || !data)
        GTEST_SKIP() << "only run by StreamMediaTest.KilledRunResumes";
    auto pool = db::open_database(std::filesystem::path(data) / "data" / "rurov.db");
    ASSERT_TRUE(pool);
    JobContext context = stream_testing::test_context();
    context.repository = std::make_shared<db::SqliteTaskRepository>(*pool);
    context.connections = 2;
    core::HlsPlan plan;
    plan.playlist_url = url;
    auto tracks = build_hls_tracks(context, plan, core::OutputFormat::original);
    ASSERT_TRUE(tracks);
    // Finished pieces go into the joining file as they come, as in the job.
    (void)download_stream(context, *tracks, std::filesystem::path(data) / "out" / ".rurov-t1",
                          *system_file_ops(), true);
}

// Starts the child run of StreamKilledRun.DISABLED_Child on `playlist`.
pid_t start_child_run(const std::string& url, const std::filesystem::path& data) {
    return stream_testing::start_child_test(
        "StreamKilledRun.DISABLED_Child",
        {"RUROV_STREAM_CHILD_URL=" + url, "RUROV_STREAM_CHILD_DATA=" + data.string()});
}

TEST_F(StreamMediaTest, KilledRunResumes) {
    server_.hold([](const std::string& path) {
        return path.starts_with("/aes/seg") && path >= "/aes/seg003.ts";
    });
    const pid_t child = start_child_run(server_.url("/aes/index.m3u8"), dir_.path());
    ASSERT_NE(child, 0);

    // Killed once three pieces are recorded.
    const bool reached = rurov::testing::wait_for(
        [&] { return finished_segments(*store_, "/aes/").size() >= 3; }, 60s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    server_.release();
    ASSERT_TRUE(reached);

    expect_resume_fetches_only_the_rest();
}

// Killed while the second segment is still arriving and every later one is
// already written at its place in the joining file, unrecorded: the resume
// keeps only the recorded first segment and fetches the rest again.
TEST_F(StreamMediaTest, KilledRunWithSegmentsWrittenAheadResumes) {
    std::uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(media_->dir() / "clear")) {
        if (e.path().extension() == ".ts")
            total += e.file_size();
    }
    // Shared with the server's threads, which may outlive this body.
    auto second = std::make_shared<const std::string>(read_file(media_->dir() / "clear/seg001.ts"));
    auto stalled = std::make_shared<std::atomic<bool>>(true);
    rurov::testing::HttpServer& http = server_.http();
    server_.before = [second, stalled, &http](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/clear/seg001.ts")
            return false;
        // The head and a first block, then nothing until the test ends.
        res.set_content_provider(
            second->size(), "video/mp2t",
            [second, stalled, &http](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                while (offset > 0 && *stalled) {
                    if (http.gate().wait(10ms))
                        return false;
                }
                const std::size_t n = std::min<std::size_t>(1000, second->size() - offset);
                return sink.write(second->data() + offset, n);
            });
        return true;
    };
    const pid_t child = start_child_run(server_.url("/clear/index.m3u8"), dir_.path());
    ASSERT_NE(child, 0);
    const auto joining = track_joining_path(work(), 0, "ts");
    // Killed once the first segment's record is stored (after a sync).
    const bool reached = rurov::testing::wait_for(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(joining, ec) == total && !ec &&
                   !finished_segments(*store_, "/clear/").empty();
        },
        60s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    *stalled = false;
    server_.before = nullptr;
    ASSERT_TRUE(reached);
    EXPECT_EQ(finished_segments(*store_, "/clear/"), std::set<std::string>{"/clear/seg000.ts"});

    server_.clear_log();
    new_token();
    auto placed = run(hls("/clear/index.m3u8"), core::OutputFormat::original, "Film.ts");
    ASSERT_TRUE(placed) << to_string(placed.error());
    for (const auto& path : server_.log())
        EXPECT_NE(path, "/clear/seg000.ts");
    EXPECT_EQ(server_.hits("/clear/seg001.ts"), 1);
    expect_source_video(*placed);
}

TEST_F(StreamMediaTest, RefusalsWithTheirTexts) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string playlist;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wrong key",
         [&] { server_.put("/aes/key.bin", unhex("ffeeddccbbaa99887766554433221100")); },
         "/aes/index.m3u8", "Файл скачан не полностью: сегмент не расшифровывается ключом AES-128"},
        {"32-byte key", [&] { server_.put("/aes/key.bin", unhex(kKeyHex + kKeyHex)); },
         "/aes/index.m3u8",
         "Файл скачан не полностью: ключ шифрования должен быть 16 байт, получено 32"},
        {"range ignored", [&] { server_.ignore_range = true; }, "/ranges/index.m3u8",
         "Файл скачан не полностью: сервер не поддерживает загрузку частей файла (Range)"},
        {"marked init",
         [&] {
             std::string init = read_file(media_->dir() / "fmp4/init.mp4");
             init.replace(init.size() / 2, 4, "tenc");
             server_.put("/fmp4/init.mp4", init);
         },
         "/fmp4/index.m3u8", "Видео защищено DRM - скачивание невозможно"},
        {"master", [] {}, "/master/master.m3u8",
         "Вместо плейлиста сегментов пришёл master-плейлист"},
        {"live",
         [&] {
             std::string text = read_file(media_->dir() / "clear/index.m3u8");
             text.erase(text.find("#EXT-X-ENDLIST"));
             server_.put("/clear/live.m3u8", text);
         },
         "/clear/live.m3u8", "Это прямая трансляция - RUROV пока скачивает только записи"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        new_token();
        c.arrange();
        auto placed = run(hls(c.playlist));
        ASSERT_FALSE(placed);
        EXPECT_EQ(to_string(placed.error()), c.expected);
        server_.ignore_range = false;
        for (const auto& sub : {"aes", "fmp4"})
            server_.put_folder(media_->dir() / sub, std::string(sub) + "/");
    }
}

TEST_F(StreamMediaTest, WithoutFfmpegTwoTracksAreRefusedBeforeAnyFetch) {
    tools_.ffmpeg.reset();
    core::DashPlan plan;
    plan.mpd_url = server_.url("/dash/manifest.mpd");
    plan.video_id = "0";
    plan.audio_id = "1";
    auto placed = run(plan);
    ASSERT_FALSE(placed);
    EXPECT_EQ(
        to_string(placed.error()),
        "Для этой операции нужен FFmpeg - установите его в разделе «Настройки → Инструменты»");
    for (const auto& path : server_.log())
        EXPECT_TRUE(path.ends_with(".mpd")) << path;

    // One track in its own format needs no FFmpeg, and no ffprobe either.
    tools_.ffprobe.reset();
    new_token();
    auto single = run(hls("/clear/index.m3u8"), core::OutputFormat::original, "Film.ts");
    ASSERT_TRUE(single) << to_string(single.error());
    expect_source_video(*single);
}

}  // namespace
}  // namespace rurov::download
