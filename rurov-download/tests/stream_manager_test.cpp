// Stream tasks run by the real manager and runner against media that ffmpeg
// makes, served from 127.0.0.1: a DASH manifest with its length written the
// way packagers write it, and an HLS stream and a DASH stream of video and
// audio served at a measured pace, whose progress must tell the truth while
// their pieces are in flight.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "manager_doubles.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using namespace stream_testing;

bool ffmpeg(const std::string& args) {
    int status = 0;
    run_shell("ffmpeg -nostdin -y -v error " + args + " 2>&1", &status);
    return status == 0;
}

// ffmpeg's inputs and codings for `secs` seconds of a test picture of `size`
// and a tone: H.264 with a key frame every second (and the further options
// `video`), AAC at 64 kbit/s.
std::string test_picture_and_tone(int secs, const std::string& size, const std::string& video) {
    const std::string length = std::to_string(secs);
    return "-f lavfi -i testsrc=size=" + size + ":rate=25:duration=" + length +
           " -f lavfi -i sine=frequency=440:duration=" + length +
           " -c:v libx264 -preset ultrafast " + video +
           " -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest ";
}

// ffmpeg's HLS of test_picture_and_tone(`secs`, `size`, `video`) in `media`
// ("index.m3u8", one-second pieces "s000.ts" on): the pieces' bytes, 0 when
// ffmpeg failed.
std::uint64_t make_hls(const std::filesystem::path& media, int secs, const std::string& size,
                       const std::string& video) {
    std::filesystem::create_directories(media);
    if (!ffmpeg(test_picture_and_tone(secs, size, video) +
                "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " +
                quote(media / "s%03d.ts") + " " + quote(media / "index.m3u8"))) {
        return 0;
    }
    std::uint64_t truth = 0;
    for (const auto& entry : std::filesystem::directory_iterator(media)) {
        if (entry.path().extension() == ".ts")
            truth += entry.file_size();
    }
    return truth;
}

// The name of the `i`th piece of make_hls.
std::string piece_name(int i) {
    return (i < 10 ? "s00" : "s0") + std::to_string(i) + ".ts";
}

// make_hls of 20 s at 160x120 in `media`, its last ten pieces grown to
// fifteen times the size of the first ten with null packets (PID 0x1FFF),
// which leave their media as it was, as a muxer's stuffing does: each
// piece's size, none when ffmpeg failed.
std::vector<std::uint64_t> make_growing_hls(const std::filesystem::path& media) {
    if (make_hls(media, 20, "160x120", "") == 0 ||
        !std::filesystem::exists(media / piece_name(19)) ||
        std::filesystem::exists(media / piece_name(20))) {
        return {};
    }
    std::string null_packet(188, '\xFF');
    null_packet[0] = '\x47';
    null_packet[1] = '\x1F';
    null_packet[3] = '\x10';
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < 20; ++i) {
        std::string body = read_file(media / piece_name(i));
        if (i >= 10) {
            while (body.size() < 15 * sizes[static_cast<std::size_t>(i - 10)])
                body += null_packet;
            write_file(media / piece_name(i), body);
        }
        sizes.push_back(body.size());
    }
    return sizes;
}

class DebianTools final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override {
        media::ToolPaths tools;
        tools.ffmpeg = "/usr/bin/ffmpeg";
        tools.ffprobe = "/usr/bin/ffprobe";
        return tools;
    }
};

class NoReresolve final : public LinkReresolver {
  public:
    Result<core::DownloadPlan, DownloadError> reresolve(const core::Task&) override {
        return fail(DownloadError::other("no analysis in this test"));
    }
};

class StreamManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pool = db::open_database(dir_.path() / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
    }

    void TearDown() override {
        if (!manager_)
            return;
        testing::let_go_of(manager_);
    }

    void make_manager(std::uint32_t connections) {
        core::Settings settings;
        settings.connections_per_task = connections;
        auto client = http::Client::create({});
        ASSERT_TRUE(client);
        manager_ = DownloadManager::create(
            ManagerServices{
                .download_client = *client,
                .allow_local = true,
                .task_store = store_,
                .reresolver = std::make_shared<NoReresolve>(),
                .tool_paths = std::make_shared<DebianTools>(),
                .limiter = std::make_shared<RateLimiter>(std::nullopt),
                .runner = std::make_shared<DownloadRunner>(),
            },
            settings);
    }

    // A manager of two jobs, its scheduler running, and the task of the
    // served playlist "/hls/index.m3u8" added to it.
    std::string start_hls() {
        make_manager(2);
        manager_->start_scheduler();
        core::HlsPlan plan;
        plan.playlist_url = server_.url("/hls/index.m3u8");
        return add("hls", plan);
    }

    std::string add(const std::string& provider, core::DownloadPlan plan) {
        NewTask t;
        t.source_url = server_.url("/page");
        t.provider = provider;
        t.selection.variant_id = "v";
        t.download_dir = (dir_.path() / "downloads").string();
        t.output_extension = "mp4";
        t.title = "Clip";
        t.plan = std::move(plan);
        auto task = manager_->add_task(t);
        EXPECT_TRUE(task) << (task ? "" : to_string(task.error()));
        return task ? task->id : std::string();
    }

    // A manager with four connections that runs the task of ffmpeg's DASH
    // manifest served under "/dash/": its video (id 0) and audio (id 1).
    std::string start_dash() {
        make_manager(4);
        manager_->start_scheduler();
        core::DashPlan plan;
        plan.mpd_url = server_.url("/dash/manifest.mpd");
        plan.video_id = "0";
        plan.audio_id = "1";
        return add("dash", plan);
    }

    std::optional<core::Task> row(const std::string& id) {
        auto r = store_->get(id);
        return r && *r ? std::optional(**r) : std::nullopt;
    }

    // Waits until the task has completed or failed, calling `each` (when
    // given) at every look.
    bool wait_end(const std::string& id, std::chrono::seconds budget = 60s,
                  const std::function<void()>& each = {}) {
        return rurov::testing::wait_for(
            [&] {
                if (each)
                    each();
                auto r = row(id);
                return r && (r->status == core::TaskStatus::completed ||
                             r->status == core::TaskStatus::failed);
            },
            budget);
    }

    // The files of `media` whose names end with `suffix`, asked for under
    // "/" + `prefix`, go out `slice(their size)` bytes at a time, one slice
    // every `every`, with a strong entity tag; a Range request is answered as
    // `answer` says (cut out under a 200 unless told).
    void pace(const std::filesystem::path& media, const std::string& prefix,
              const std::string& suffix, std::function<std::size_t(std::size_t)> slice,
              std::chrono::milliseconds every, RangeAnswer answer = RangeAnswer::cut) {
        ASSERT_NE(answer, RangeAnswer::whole);
        server_.before = [=](const httplib::Request& req, httplib::Response& res) {
            if (!req.path.starts_with("/" + prefix) || !req.path.ends_with(suffix))
                return false;
            const auto file = media / req.path.substr(prefix.size() + 1);
            if (!std::filesystem::exists(file))
                return false;
            auto body = std::make_shared<std::string>(read_file(file));
            res.set_header("ETag", entity_tag_of(*body));
            res.status = req.has_header("Range") && answer == RangeAnswer::partial ? 206 : 200;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body, slice, every](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(every);
                                         return sink.write(body->data() + offset,
                                                           std::min(length, slice(body->size())));
                                     });
            return true;
        };
    }

    void two_tracks_through_a_pause(RangeAnswer answer);
    void growing_stream_through_a_restart(bool durations_grow, double off);

    rurov::testing::TempDir dir_;
    std::shared_ptr<db::SqliteTaskRepository> store_;
    // More threads than the default connections of a task, so that each of
    // them is answered at once.
    MediaServer server_{24};
    std::shared_ptr<DownloadManager> manager_;
};

// ffmpeg's DASH muxer with a @duration template, its presentation length
// rewritten as packagers such as Unified Streaming write it: zero years and
// months, hours and minutes spelled out.
TEST_F(StreamManagerTest, DashWithZeroYearsAndMonthsInItsLengthDownloads) {
    const auto media = dir_.path() / "media";
    std::filesystem::create_directories(media);
    ASSERT_TRUE(ffmpeg(
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:duration=4 -map 0:v -map 1:a "
        "-c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -shortest "
        "-f dash -seg_duration 1 -use_template 1 -use_timeline 0 "
        "-adaptation_sets 'id=0,streams=v id=1,streams=a' " +
        quote(media / "manifest.mpd")));
    std::string mpd = read_file(media / "manifest.mpd");
    const auto at = mpd.find("mediaPresentationDuration=\"");
    ASSERT_NE(at, std::string::npos) << mpd;
    const auto value = at + std::string_view("mediaPresentationDuration=\"").size();
    mpd.replace(value, mpd.find('"', value) - value, "P0Y0M0DT0H0M4.000S");
    ASSERT_EQ(mpd.find(" duration=\"PT"), std::string::npos) << "a Period length would win";
    ASSERT_NE(mpd.find("duration=\""), std::string::npos) << "the template must count by @duration";
    write_file(media / "manifest.mpd", mpd);
    server_.put_folder(media, "dash/");

    const std::string id = start_dash();
    ASSERT_TRUE(wait_end(id));
    const auto done = row(id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, core::TaskStatus::completed) << done->error.value_or("");
    const std::string kinds = run_shell(
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quote(done->output_path));
    EXPECT_EQ(kinds, "video\naudio\n");
    const std::string length = run_shell(
        "ffprobe -v error -show_entries format=duration -of "
        "csv=p=0 " +
        quote(done->output_path));
    EXPECT_NEAR(std::stod(length.empty() ? "0" : length), 4.0, 0.2);
}

// Twelve pieces, each sent in slices over about a quarter of a second, four
// connections at once: most of the time several pieces are half-way. Without
// a bit rate in the plan the "~" total and the share of it done must stay
// near the truth all along. With one ten times too high or too low, the
// pieces outweigh it as they land: from the fourth piece on the total is
// near the truth, and once 60 % of the bytes are in the row shows at least
// 45 %.
TEST_F(StreamManagerTest, EstimatedTotalOfAPacedStreamStaysNearTheTruth) {
    const auto media = dir_.path() / "media";
    const std::uint64_t truth = make_hls(media, 12, "320x240", "");
    ASSERT_GT(truth, 0u);
    server_.put_folder(media, "hls/");

    // A piece arrives in eight slices, one every 30 ms.
    pace(
        media, "hls/", ".ts", [](std::size_t size) { return size / 8 + 1; }, 30ms);

    make_manager(4);
    manager_->start_scheduler();
    // The stream's true bit rate over its 12 s, in bits per second.
    const double rate = static_cast<double>(truth) * 8.0 / 12.0;
    struct Row {
        const char* name;
        std::optional<double> bit_rate;
        double total_off;  // how far the total may be from the truth, a share of it
        double shown_off;  // how far the share shown may be from the true one
    };
    const Row rows[] = {
        {"no bit rate", std::nullopt, 0.06, 0.05},
        {"ten times too high", rate * 10.0, 0.12, 0.08},
        {"ten times too low", rate / 10.0, 0.12, 0.08},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        core::HlsPlan plan;
        plan.playlist_url = server_.url("/hls/index.m3u8");
        if (r.bit_rate)
            plan.bandwidth = static_cast<std::uint64_t>(*r.bit_rate);
        const std::string id = add("hls", plan);

        struct Sample {
            std::uint64_t done;
            std::uint64_t total;
            std::uint64_t parts_done;
        };
        std::vector<Sample> samples;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto snapshot = manager_->progress_snapshot();
            if (snapshot.empty() && !samples.empty())
                break;
            for (const auto& p : snapshot) {
                if (p.stage == ProgressStage::download && p.total_estimated && p.bytes_total)
                    samples.push_back({p.bytes_done, *p.bytes_total, p.parts_done});
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(wait_end(id));
        ASSERT_EQ(row(id)->status, core::TaskStatus::completed) << row(id)->error.value_or("");

        // The pieces differ by a few percent, so an estimate from a third of
        // them on may be that far off, and no further.
        int judged = 0;
        for (const auto& s : samples) {
            const double shown = static_cast<double>(s.done) / static_cast<double>(s.total);
            const double real = static_cast<double>(s.done) / static_cast<double>(truth);
            if (real >= 0.6) {
                EXPECT_GE(shown, 0.45) << s.done << " bytes and " << s.parts_done << " pieces done";
            }
            if (s.parts_done < 4)
                continue;
            ++judged;
            EXPECT_NEAR(static_cast<double>(s.total), static_cast<double>(truth),
                        r.total_off * static_cast<double>(truth))
                << s.done << " bytes and " << s.parts_done << " pieces done";
            EXPECT_NEAR(shown, real, r.shown_off)
                << s.done << " bytes and " << s.parts_done << " pieces done";
        }
        EXPECT_GT(judged, 3) << "the pace left too few moments to judge";
    }
}

// A stream whose last ten of twenty pieces are fifteen times the size of the
// first ten, two connections. The pieces from the thirteenth on send half
// their bytes and stall, so the task stops a third in, with two pieces
// half-way: paused there and the core started again, the row never shows a
// guess as the size; the "~" total, while it ran and again after the new
// start while the kept halves wait for their answers, gives a share within
// `off` of the true one. With `durations_grow` the playlist states the large
// pieces fifteen times as long (an advert before the programme); otherwise
// every piece is one second (a change of quality).
void StreamManagerTest::growing_stream_through_a_restart(bool durations_grow, double off) {
    const auto media = dir_.path() / "media";
    const std::vector<std::uint64_t> sizes = make_growing_hls(media);
    ASSERT_EQ(sizes.size(), 20u);
    const auto name = piece_name;
    std::uint64_t truth = 0;
    std::uint64_t reached = 0;  // twelve pieces and half of two more
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t size = sizes[static_cast<std::size_t>(i)];
        truth += size;
        reached += i < 12 ? size : i < 14 ? size / 2 : 0;
    }
    if (durations_grow) {
        std::string playlist = read_file(media / "index.m3u8");
        for (int i = 10; i < 20; ++i) {
            const auto at = playlist.rfind("#EXTINF:", playlist.find(name(i)));
            ASSERT_NE(at, std::string::npos) << playlist;
            playlist.replace(at, playlist.find(',', at) - at, "#EXTINF:15.000000");
        }
        const auto target = playlist.find("#EXT-X-TARGETDURATION:");
        ASSERT_NE(target, std::string::npos) << playlist;
        playlist.replace(target, playlist.find('\n', target) - target, "#EXT-X-TARGETDURATION:15");
        write_file(media / "index.m3u8", playlist);
    }
    server_.put_folder(media, "hls/");
    const std::string first_stalled = "/hls/" + name(12);

    struct Stall {
        std::mutex mutex;
        std::condition_variable cv;
        bool over = false;
    };
    auto stall = std::make_shared<Stall>();
    const auto end_stall = [&] {
        {
            std::lock_guard lock(stall->mutex);
            stall->over = true;
        }
        stall->cv.notify_all();
    };
    server_.before = [=](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(stall->mutex);
            if (stall->over || req.path < first_stalled || !req.path.ends_with(".ts"))
                return false;
        }
        auto body = std::make_shared<const std::string>(read_file(media / req.path.substr(5)));
        res.set_header("ETag", entity_tag_of(*body));
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t half = body->size() / 2;
                if (offset < half)
                    return sink.write(body->data() + offset, std::min(length, half - offset));
                std::unique_lock lock(stall->mutex);
                stall->cv.wait_for(lock, 60s, [&] { return stall->over; });
                return false;
            });
        return true;
    };

    const std::string id = start_hls();
    std::optional<TaskProgress> last;
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] {
            const auto snapshot = manager_->progress_snapshot();
            if (!snapshot.empty())
                last = snapshot.front();
            return last && last->parts_done == 12 && last->bytes_done == reached;
        },
        60s));
    // A tick has written what the task got to into its row.
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return row(id) && row(id)->bytes_done == reached; }, 30s));
    ASSERT_TRUE(manager_->pause(id));
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] { return row(id) && row(id)->status == core::TaskStatus::paused; }, 30s));
    end_stall();

    // The share shown against a guess marked as one, against the truth.
    const auto fair = [&](const TaskProgress& p) {
        EXPECT_EQ(p.parts_total, 20u);
        ASSERT_TRUE(p.bytes_total);
        EXPECT_TRUE(p.total_estimated);
        const double shown =
            static_cast<double>(p.bytes_done) / static_cast<double>(*p.bytes_total);
        const double real = static_cast<double>(p.bytes_done) / static_cast<double>(truth);
        EXPECT_NEAR(shown, real, off)
            << p.bytes_done << " of ~" << *p.bytes_total << ", truly of " << truth;
    };
    fair(*last);

    // The row keeps the bytes done, and as its size the known one or none.
    const auto paused = row(id);
    EXPECT_GT(paused->bytes_done, 0u);
    if (paused->bytes_total) {
        EXPECT_EQ(*paused->bytes_total, truth) << "the paused row kept a guess as its size";
    }

    // The core started again on the same database.
    testing::let_go_of(manager_);
    store_.reset();
    auto pool = db::open_database(dir_.path() / "data" / "rurov.db");
    ASSERT_TRUE(pool) << pool.error();
    store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
    make_manager(2);
    ASSERT_TRUE(manager_->recover_on_start());
    const auto again = row(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, core::TaskStatus::paused);
    EXPECT_EQ(again->bytes_done, paused->bytes_done);
    if (again->bytes_total) {
        EXPECT_EQ(*again->bytes_total, truth) << "the restarted row shows a guess as its size";
    }

    // Resumed, while the two pieces half-way wait for their answers, the
    // bytes they kept are done and the guess counts them.
    server_.clear_log();
    server_.hold([=](const std::string& path) { return path >= first_stalled; });
    manager_->start_scheduler();
    ASSERT_TRUE(manager_->resume(id));
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] { return server_.hits(first_stalled) > 0 && server_.hits("/hls/" + name(13)) > 0; },
        30s));
    const auto waiting = manager_->progress_snapshot();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().bytes_done, paused->bytes_done);
    fair(waiting.front());
    server_.release();
    ASSERT_TRUE(wait_end(id));
    EXPECT_EQ(row(id)->status, core::TaskStatus::completed) << row(id)->error.value_or("");
}

// Every piece one second: the pieces done say nothing of the larger ones to
// come, and the share shown stays within 40 points of the truth.
TEST_F(StreamManagerTest, GuessedTotalOfAGrowingStreamIsFairAndNeverStored) {
    growing_stream_through_a_restart(false, 0.40);
}

// The playlist states the larger pieces' durations: their bytes per second
// tell the pieces to come, and the share shown is near the truth.
TEST_F(StreamManagerTest, StatedDurationsTellTheLargerPiecesToCome) {
    growing_stream_through_a_restart(true, 0.08);
}

// The stream of make_growing_hls, every piece stated one second long, each
// sent in slices of 4 KiB, one every 10 ms, with its length stated, over 16
// connections (the default) and over 2. Paused a quarter in, the core
// started again on the same database, and resumed. In each run (until the
// pause is asked for), once the
// server has begun the answer of every piece the run still fetches, the
// "~" total gives a share within 10 points of the true one: each piece in
// flight counts at the length its answer states. All along the share
// shown never passes 100 %, and the row holds no size or the exact one.
TEST_F(StreamManagerTest, PiecesInFlightCountAtTheirStatedLengthAtAnyConnections) {
    const auto media = dir_.path() / "media";
    const std::vector<std::uint64_t> sizes = make_growing_hls(media);
    ASSERT_EQ(sizes.size(), 20u);
    std::uint64_t truth = 0;
    for (const std::uint64_t size : sizes)
        truth += size;
    server_.put_folder(media, "hls/");

    // The pieces whose answers the server has begun, in this run.
    struct Begun {
        std::mutex mutex;
        std::set<std::string> paths;
    };
    auto begun = std::make_shared<Begun>();
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    server_.before = [=](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with("/hls/") || !req.path.ends_with(".ts"))
            return false;
        auto body = std::make_shared<const std::string>(read_file(media / req.path.substr(5)));
        {
            std::lock_guard lock(begun->mutex);
            begun->paths.insert(req.path);
        }
        serve_paced(req, res, body, 4096, 10ms, RangeAnswer::partial, sent);
        return true;
    };
    const auto begun_count = [&] {
        std::lock_guard lock(begun->mutex);
        return begun->paths.size();
    };

    for (const std::uint32_t connections : {16u, 2u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        struct Sample {
            TaskProgress progress;
            std::size_t begun;  // pieces begun by the server before it was taken
        };
        std::vector<Sample> samples[2];
        std::optional<std::string> stored;  // the first row that kept a guess
        std::string id;
        // One look: the progress shown while the task runs (`running`), and
        // the row.
        const auto look = [&](int run, bool running) {
            const std::size_t b = begun_count();
            for (const auto& p :
                 running ? manager_->progress_snapshot() : std::vector<TaskProgress>{}) {
                if (p.stage == ProgressStage::download)
                    samples[run].push_back({p, b});
            }
            const auto r = row(id);
            if (!stored && r && r->status != core::TaskStatus::completed && r->bytes_total &&
                *r->bytes_total != truth) {
                stored = std::to_string(*r->bytes_total) + " stored with " +
                         std::to_string(r->bytes_done) + " bytes done, " +
                         std::string(core::task_status_word(r->status));
            }
        };

        {
            std::lock_guard lock(begun->mutex);
            begun->paths.clear();
        }
        make_manager(connections);
        manager_->start_scheduler();
        core::HlsPlan plan;
        plan.playlist_url = server_.url("/hls/index.m3u8");
        id = add("hls", plan);
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] {
                look(0, true);
                return !samples[0].empty() && samples[0].back().progress.bytes_done >= truth / 4;
            },
            60s));
        ASSERT_TRUE(manager_->pause(id));
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] {
                look(0, false);
                return row(id) && row(id)->status == core::TaskStatus::paused;
            },
            30s));
        ASSERT_TRUE(wait_until_quiet(*sent));

        // The core started again on the same database.
        testing::let_go_of(manager_);
        store_.reset();
        auto pool = db::open_database(dir_.path() / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        make_manager(connections);
        ASSERT_TRUE(manager_->recover_on_start());
        look(1, false);
        {
            std::lock_guard lock(begun->mutex);
            begun->paths.clear();
        }
        manager_->start_scheduler();
        ASSERT_TRUE(manager_->resume(id));
        ASSERT_TRUE(wait_end(id, 60s, [&] { look(1, true); }));
        ASSERT_EQ(row(id)->status, core::TaskStatus::completed) << row(id)->error.value_or("");
        EXPECT_EQ(stored, std::nullopt) << "the row kept a guess as the size";

        // The first run fetches all twenty pieces; the second those the first
        // left, every one of which it asks for.
        const std::size_t all_begun[2] = {sizes.size(), begun_count()};
        int judged[2] = {0, 0};
        for (int run = 0; run < 2; ++run) {
            std::optional<std::string> astray;
            for (const auto& [p, b] : samples[run]) {
                if (!p.bytes_total)
                    continue;
                const double shown =
                    static_cast<double>(p.bytes_done) / static_cast<double>(*p.bytes_total);
                const double real = static_cast<double>(p.bytes_done) / static_cast<double>(truth);
                const std::string at = std::to_string(p.bytes_done) + " of ~" +
                                       std::to_string(*p.bytes_total) + ", truly of " +
                                       std::to_string(truth) + ", " + std::to_string(p.parts_done) +
                                       " pieces done, " + std::to_string(b) + " begun";
                EXPECT_LE(p.bytes_done, *p.bytes_total) << at;
                if (b < all_begun[run])
                    continue;
                ++judged[run];
                if (!astray && std::abs(shown - real) > 0.10)
                    astray = at;
            }
            EXPECT_EQ(astray, std::nullopt) << "run " << run + 1;
        }
        EXPECT_GT(judged[1], 3) << "the pace left too few moments to judge";
        if (connections == 16) {
            EXPECT_GT(judged[0], 3) << "the pace left too few moments to judge";
        }
        testing::let_go_of(manager_);
    }
}

// A playlist whose piece states a duration just under a day beside a target
// duration of 2 s (RFC 8216 bounds every piece's by the target): it counts
// as the target, so the "~" total of a stream of a few hundred kilobytes,
// sent in slices of 2 KiB, one every 10 ms, over two connections, stays
// within twice the truth, with the variant's bit rate in the plan and
// without, and the share shown never passes 100 %.
TEST_F(StreamManagerTest, DurationsBeyondTheTargetCountAsTheTarget) {
    const auto media = dir_.path() / "media";
    const std::uint64_t truth = make_hls(media, 6, "160x120", "");
    ASSERT_GT(truth, 0u);
    std::string playlist = read_file(media / "index.m3u8");
    const auto target = playlist.find("#EXT-X-TARGETDURATION:");
    ASSERT_NE(target, std::string::npos) << playlist;
    playlist.replace(target, playlist.find('\n', target) - target, "#EXT-X-TARGETDURATION:2");
    const auto day = playlist.rfind("#EXTINF:", playlist.find(piece_name(4)));
    ASSERT_NE(day, std::string::npos) << playlist;
    playlist.replace(day, playlist.find(',', day) - day, "#EXTINF:86399.900000");
    write_file(media / "index.m3u8", playlist);
    server_.put_folder(media, "hls/");
    pace(
        media, "hls/", ".ts", [](std::size_t) { return std::size_t{2048}; }, 10ms);

    make_manager(2);
    manager_->start_scheduler();
    // The stream's true bit rate over its 6 s, in bits per second.
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(truth) * 8.0 / 6.0);
    for (const std::optional<std::uint64_t> bit_rate :
         {std::optional(rate), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(bit_rate ? "with the bit rate" : "without a bit rate");
        core::HlsPlan plan;
        plan.playlist_url = server_.url("/hls/index.m3u8");
        plan.bandwidth = bit_rate;
        const std::string id = add("hls", plan);
        std::optional<std::string> astray;
        int seen = 0;
        ASSERT_TRUE(wait_end(id, 60s, [&] {
            for (const auto& p : manager_->progress_snapshot()) {
                if (p.stage != ProgressStage::download || !p.bytes_total)
                    continue;
                ++seen;
                if (!astray && (*p.bytes_total < p.bytes_done || *p.bytes_total > 2 * truth)) {
                    astray = std::to_string(p.bytes_done) + " of ~" +
                             std::to_string(*p.bytes_total) + " with " +
                             std::to_string(p.parts_done) + " pieces done, truly of " +
                             std::to_string(truth);
                }
            }
        }));
        ASSERT_EQ(row(id)->status, core::TaskStatus::completed) << row(id)->error.value_or("");
        EXPECT_EQ(astray, std::nullopt);
        EXPECT_GT(seen, 3) << "the pace left too few moments to judge";
    }
}

// ffmpeg's DASH muxer with video and a separate audio track, every piece
// sent in slices of 4 KiB, one every 20 ms, over four connections: the small
// audio pieces finish long before the video pieces in flight. The total must
// stay near the truth and above what is done until the last piece; paused
// half-way, the estimate shown last is near the truth and the task's row
// keeps its bytes but no estimate as its size; resumed, it completes, whole.
// `answer`: how the server answers the resumed pieces' Range requests.
void StreamManagerTest::two_tracks_through_a_pause(RangeAnswer answer) {
    const auto media = dir_.path() / "media";
    std::filesystem::create_directories(media);
    ASSERT_TRUE(ffmpeg(test_picture_and_tone(16, "640x360", "-b:v 1500k") +
                       "-f dash -seg_duration 1 -use_template 1 -use_timeline 0 "
                       "-adaptation_sets 'id=0,streams=v id=1,streams=a' " +
                       quote(media / "manifest.mpd")));
    server_.put_folder(media, "dash/");
    pace(
        media, "dash/", ".m4s", [](std::size_t) { return std::size_t{4096}; }, 20ms, answer);

    const std::string id = start_dash();

    std::vector<TaskProgress> samples;
    const auto collect = [&] {
        for (const auto& p : manager_->progress_snapshot()) {
            if (p.stage == ProgressStage::download)
                samples.push_back(p);
        }
    };
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] {
            collect();
            return !samples.empty() && samples.back().parts_total > 0 &&
                   samples.back().parts_done * 2 >= samples.back().parts_total;
        },
        60s));
    const TaskProgress at_pause = samples.back();
    ASSERT_TRUE(manager_->pause(id));
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] { return row(id) && row(id)->status == core::TaskStatus::paused; }, 30s));
    const auto paused = row(id);
    EXPECT_GT(paused->bytes_done, 0u);
    // The estimate lives in the progress record, marked as one; the row
    // keeps no size it would show as exact.
    ASSERT_TRUE(at_pause.bytes_total);
    EXPECT_TRUE(at_pause.total_estimated);
    EXPECT_GT(*at_pause.bytes_total, at_pause.bytes_done);
    EXPECT_EQ(paused->bytes_total, std::nullopt) << "the paused task kept an estimate as its size";

    ASSERT_TRUE(manager_->resume(id));
    ASSERT_TRUE(wait_end(id, 60s, collect));
    const auto done = row(id);
    ASSERT_EQ(done->status, core::TaskStatus::completed) << done->error.value_or("");
    EXPECT_EQ(run_shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                        quote(done->output_path)),
              "video\naudio\n");
    // Every video packet of the source: none lost to a piece cut short.
    const auto video_packets = [](const std::filesystem::path& file) {
        const std::string counts = run_shell(
            "ffprobe -v quiet -count_packets -select_streams v:0 "
            "-show_entries stream=nb_read_packets -of csv=p=0 " +
            quote(file));
        return counts.substr(0, counts.find('\n'));
    };
    EXPECT_EQ(video_packets(done->output_path), video_packets(media / "manifest.mpd"));
    const auto ranges = server_.range_log();
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const auto& r) { return !r.empty(); }))
        << "no piece in flight kept its beginning across the pause";

    // The truth: every piece the manifest names, as served.
    std::uint64_t truth = 0;
    std::set<std::string> served;
    for (const auto& path : server_.log()) {
        if (path.ends_with(".m4s") && served.insert(path).second)
            truth += std::filesystem::file_size(media / path.substr(6));
    }
    ASSERT_GT(truth, 0u);
    EXPECT_NEAR(static_cast<double>(*at_pause.bytes_total), static_cast<double>(truth),
                0.15 * static_cast<double>(truth));

    // Past the first few pieces of each track, the estimate stands on their
    // mean size, which differs from the rest by a few percent. The first
    // sample that says otherwise is reported.
    int judged = 0;
    std::optional<std::string> reached;
    std::optional<std::string> astray;
    for (const auto& s : samples) {
        if (!s.bytes_total)
            continue;
        const auto percent = [&](std::uint64_t total) { return s.bytes_done * 100 / total; };
        const std::string at =
            std::to_string(percent(*s.bytes_total)) + " % of " + std::to_string(*s.bytes_total) +
            " with " + std::to_string(s.bytes_done) + " bytes and " + std::to_string(s.parts_done) +
            " of " + std::to_string(s.parts_total) + " pieces done";
        if (s.parts_done < s.parts_total && !reached &&
            (*s.bytes_total <= s.bytes_done || !s.total_estimated ||
             percent(*s.bytes_total) >= 100)) {
            reached = at;
        }
        if (s.parts_done < 14)
            continue;
        ++judged;
        const double off = static_cast<double>(*s.bytes_total) / static_cast<double>(truth) - 1.0;
        const auto shown = static_cast<double>(percent(*s.bytes_total));
        const auto real = static_cast<double>(percent(truth));
        if (!astray && (std::abs(off) > 0.15 || std::abs(shown - real) > 12.0))
            astray =
                at + ", truly " + std::to_string(percent(truth)) + " % of " + std::to_string(truth);
    }
    EXPECT_EQ(reached, std::nullopt) << "the total reached while pieces remain";
    EXPECT_EQ(astray, std::nullopt) << "the estimate strayed from the truth";
    EXPECT_GT(judged, 3) << "the pace left too few moments to judge";
}

// The server cuts out the rest asked for but says 200: the pieces in flight
// start over.
TEST_F(StreamManagerTest, TwoTrackProgressTellsTheTruthThroughAPause) {
    two_tracks_through_a_pause(RangeAnswer::cut);
}

// The server answers 206: the pieces in flight go on after what they kept.
TEST_F(StreamManagerTest, TwoTrackProgressTellsTheTruthThroughAPauseWithPiecesKept) {
    two_tracks_through_a_pause(RangeAnswer::partial);
}

// An HLS stream served at a measured pace (Range honoured), paused while
// pieces are half-way and resumed: the pieces in flight go on where they
// stopped, so the server sends after the pause only what the pause did not
// keep, and the task's stored bytes never fall below what the pause showed.
TEST_F(StreamManagerTest, PausedMidPieceResumesWithoutLosingWhatArrived) {
    const auto media = dir_.path() / "media";
    const std::uint64_t truth = make_hls(media, 8, "640x360", "-b:v 1500k");
    ASSERT_GT(truth, 0u);
    server_.put_folder(media, "hls/");
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    server_.before = [=](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with("/hls/") || !req.path.ends_with(".ts"))
            return false;
        auto body = std::make_shared<const std::string>(read_file(media / req.path.substr(5)));
        serve_paced(req, res, body, 4096, 10ms, RangeAnswer::partial, sent);
        return true;
    };

    const std::string id = start_hls();
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] {
            const auto snapshot = manager_->progress_snapshot();
            return !snapshot.empty() && snapshot.front().bytes_done >= truth / 3 &&
                   snapshot.front().parts_done < snapshot.front().parts_total / 2;
        },
        30s));
    ASSERT_TRUE(manager_->pause(id));
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] { return row(id) && row(id)->status == core::TaskStatus::paused; }, 30s));
    const std::uint64_t paused = row(id)->bytes_done;
    EXPECT_GT(paused, truth / 4);
    // What the stop left on its way in the sockets is not counted.
    ASSERT_TRUE(wait_until_quiet(*sent));

    ASSERT_TRUE(manager_->resume(id));
    std::uint64_t lowest = paused;
    ASSERT_TRUE(wait_end(id, 60s, [&] {
        if (auto r = row(id); r && r->status != core::TaskStatus::paused)
            lowest = std::min(lowest, r->bytes_done);
    }));
    const auto done = row(id);
    ASSERT_EQ(done->status, core::TaskStatus::completed) << done->error.value_or("");
    EXPECT_EQ(lowest, paused) << "the task's bytes fell below what the pause showed";
    // The resumed run asked for nothing the paused one kept.
    EXPECT_LE(sent->load(), truth - paused)
        << "the server sent " << sent->load() << " bytes more after the pause, of a stream of "
        << truth << " of which " << paused << " were kept";
}

}  // namespace
}  // namespace rurov::download
