/*
 * Runs whole download plans against a local HTTP server and follows them from the request to the
 * placed file: fetching into a part file by ranges or with one request, converting with ffmpeg
 * where the output format asks for it, placing the result and removing the work folder. Some tests
 * call the fetching functions directly to check retries, size checks and write sizes. The last two
 * put the runner under a real manager that is paused, resumed or restarted while bodies stream.
 * Server, file operations and clock are steered by the tests, so failures come on demand; the
 * conversion tests need ffmpeg and ffprobe on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http_download_fixture.hpp"
#include "manager_doubles.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;
using RangeMode = FileServer::RangeMode;

// Drives run_plan with the fixture's task, store and hooked file operations. The tools default to
// empty paths, which is enough as long as the task asks for no conversion.
class RunPlanTest : public HttpDownloadTest {
  protected:
    void SetUp() override {
        HttpDownloadTest::SetUp();
        // run_plan has to make the work folder itself, so the one from the base set-up is taken
        // away. Tests that call download_single or download_http directly create it again first.
        std::filesystem::remove_all(work_);
    }

    Result<std::filesystem::path, DownloadError> run(const core::DownloadPlan& plan,
                                                     std::size_t connections = 4,
                                                     media::ToolPaths tools = {}) {
        // Reset on every call, so the flag speaks of the latest run only when a test runs several
        // plans.
        entered_ = false;
        JobContext ctx = context(connections);
        ctx.on_processing = [this] { entered_ = true; };
        return run_plan(ctx, task_, plan, tools, files_);
    }

    // True once the run has called on_processing. That happens for a plain download without
    // conversion too, and also before a missing ffmpeg ends the run.
    bool entered_ = false;
};

TEST_F(RunPlanTest, RangedPlanIsDownloadedPlacedAndItsWorkFolderRemoved) {
    // Three whole mebibytes give three ranges although four connections are allowed, and the 17
    // extra bytes make the ranges unequal: 1,048,582 bytes twice, then 1,048,581.
    const std::size_t size = 3 * 1'048'576 + 17;
    FileServer server(random_bytes(size));
    auto placed = run(http_plan(server, size, true));
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(*placed, task_.output_path);
    EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
    EXPECT_TRUE(entered_);
    EXPECT_FALSE(std::filesystem::exists(work_));
    // The server notes an empty string for a request without a Range header, so this also shows
    // that the run did not fall back to a plain request.
    for (const auto& r : server.ranges())
        EXPECT_TRUE(r.starts_with("bytes=")) << r;

    // The same plan again: the planned name is taken, so the file gets a
    // number and the first one stays.
    auto second = run(http_plan(server, size, true));
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_EQ(*second, dir_ / "out" / "Film (2).bin");
    EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
}

// A server that answers ranged requests with the whole file: the run falls
// back to one request into the same part file and stores one record.
TEST_F(RunPlanTest, RangesThatAreNotHonouredFallBackToOneRequest) {
    const std::size_t size = 3 * 1'048'576 + 17;
    FileServer server(random_bytes(size));
    // The second mode starts with the single record the first one stored, while the part file is
    // gone because it was placed. The run must plan new ranges instead of trusting that record.
    for (const auto mode : {RangeMode::ignore, RangeMode::other_2xx}) {
        server.mode = mode;
        std::filesystem::remove(task_.output_path);
        const int before = server.requests();
        auto placed = run(http_plan(server, size, true));
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
        const auto asked = server.ranges();
        // Ranged requests abandoned when the first answer came may reach
        // the server after the plain GET.
        EXPECT_EQ(std::count(asked.begin() + before, asked.end(), ""), 1) << "one plain GET";
        // At least one ranged request must have come as well, otherwise the run would have gone
        // straight to the plain one and the fallback would not have been tested.
        EXPECT_GT(static_cast<int>(asked.size()) - before, 1);
        // The expected record has neither range start nor range end. That is how a later ranged
        // run tells it from a planned range and refuses to reuse it.
        core::SegmentRecord single;
        single.url = server.url();
        single.bytes_done = size;
        single.done = true;
        EXPECT_EQ(stored(), std::vector<core::SegmentRecord>{single});
    }
}

TEST_F(RunPlanTest, PlansWithoutRangesOrSizeUseOneRequest) {
    const std::size_t size = 2 * 1'048'576 + 1;
    FileServer server(random_bytes(size));
    // Ranges need both the server's support and a known size. A planned size of 0 counts as
    // unknown: it is not split, and the 2,097,153 bytes that arrive are not held against it.
    const std::vector<core::DownloadPlan> plans = {http_plan(server, size, false),
                                                   http_plan(server, 0, true),
                                                   http_plan(server, std::nullopt, true)};
    for (const auto& plan : plans) {
        std::filesystem::remove(task_.output_path);
        const int before = server.requests();
        auto placed = run(plan);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
        // Exactly one more request, so no ranged attempt was made before the plain one.
        EXPECT_EQ(server.requests(), before + 1);
        EXPECT_EQ(server.ranges().back(), "");
    }
}

// The finished part file's size is asked of the run's file operations: a
// disk that states another size, or none, fails the run instead of placing
// the file.
TEST_F(RunPlanTest, TheFinishedSizeIsAskedOfTheFileOperations) {
    const std::size_t size = 300'000;
    FileServer server(random_bytes(size));
    struct Case {
        const char* name;
        Result<std::uint64_t, std::error_code> stated;
        std::string error;
    };
    // The first case states 300,000 - 1 = 299,999 bytes although the file on disk is whole. In the
    // second the question itself fails, and the run must pass on that I/O error as it would any
    // other.
    const std::vector<Case> cases = {
        {"short", size - 1, "Файл скачан не полностью: размер 299999 вместо 300000 байт"},
        {"cannot be asked", fail(std::make_error_code(std::errc::io_error)),
         to_string(download_error_from_io(std::make_error_code(std::errc::io_error)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the work folder and the records are cleared, so each case downloads anew and does
        // not pick up what the failed case before it left behind.
        std::filesystem::remove_all(work_);
        ASSERT_TRUE(sqlite_->replace_segments(task_.id, {}));
        // The hook refers to the case of this turn of the loop, so it is replaced on every turn
        // and cleared after the last one, before the next run. Paths other than the part file get
        // no value and keep their real size.
        files_.on_size_at = [&](const std::filesystem::path& path)
            -> std::optional<Result<std::uint64_t, std::error_code>> {
            if (path.filename() != "download.part")
                return std::nullopt;
            return c.stated;
        };
        auto placed = run(http_plan(server, size, true));
        ASSERT_FALSE(placed);
        EXPECT_EQ(to_string(placed.error()), c.error);
        EXPECT_FALSE(std::filesystem::exists(task_.output_path));
    }
    // With the hook gone the same plan succeeds, which shows that the stated size alone failed the
    // runs above.
    files_.on_size_at = nullptr;
    std::filesystem::remove_all(work_);
    ASSERT_TRUE(sqlite_->replace_segments(task_.id, {}));
    auto placed = run(http_plan(server, size, true));
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
}

TEST_F(RunPlanTest, SingleRequestChecksTheSizeItKnows) {
    const std::size_t size = 100'000;
    FileServer server(random_bytes(size));

    // No stated length, no planned size: whatever arrived is accepted.
    server.chunked = true;
    std::filesystem::create_directories(work_);
    auto unknown = download_single(part(), context(1), source(server.url(), std::nullopt), files_);
    ASSERT_TRUE(unknown) << to_string(unknown.error());
    // All bits set is the mark for an unknown total. A chunked answer carries no Content-Length
    // and the plan named no size, so nothing could replace it.
    EXPECT_EQ(progress_->bytes_total.load(), ~std::uint64_t{0});
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));

    // The planned size wins over the stated length; the progress shows the
    // stated one.
    server.chunked = false;
    // The plan asks for 100,005 bytes while the server states and sends 100,000. The body ends
    // regularly, so only the comparison with the plan can find the difference.
    auto mismatch = download_single(part(), context(1), source(server.url(), size + 5), files_);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(to_string(mismatch.error()),
              "Файл скачан не полностью: получено 100000 из 100005 байт");
    EXPECT_EQ(progress_->bytes_total.load(), size);

    // A body cut short of its stated length is a network failure, retried
    // from byte 0 until the attempts run out.
    server.drop_after = 50'000;
    auto dropped = download_single(part(), context(1), source(server.url(), std::nullopt), files_);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), DownloadErrorKind::network);
}

TEST_F(RunPlanTest, SingleRequestRetriesServerErrorsFiveTimes) {
    std::filesystem::create_directories(work_);
    const std::size_t size = 5000;
    FileServer server(random_bytes(size));
    // Five failures are the most that can be survived: the sixth request brings the file.
    server.failures_left = 5;
    auto done = download_single(part(), context(1), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    // The wait is one second doubled once per failed attempt: 2, 4, 8, 16, and then 32 cut to the
    // ceiling of 30. The fixture's clock records the waits, so they can be compared exactly.
    EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 30s}));
    EXPECT_EQ(read_file(part()), server.blob());

    // One failure more than the five retries cover, so the last status is what the caller gets.
    server.failures_left = 6;
    auto failed = download_single(part(), context(1), source(server.url(), size), files_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DownloadError::http_status(503));

    // Only one failure is set up, so a retry would succeed. That the call fails proves 410 is
    // final, and it is reported as an expired link rather than as a plain status.
    server.failures_left = 1;
    server.fail_status = 410;
    auto expired = download_single(part(), context(1), source(server.url(), size), files_);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), DownloadError::link_expired(410));
}

// Both ways of fetching gather what the transport hands over and write the
// part file in blocks that end on kWriteAlignBytes boundaries of the file,
// or at its end: a few large writes, not one per piece received.
TEST_F(RunPlanTest, PartFilesAreWrittenInWholeBlocks) {
    // The real operations; notes where each write (a paired one as one) ends.
    class Recorded final : public FileOps {
      public:
        // Holds the offset just past each write as it was asked for, noted before the write is
        // made; a short write would still be noted with its intended end.
        std::vector<std::uint64_t> ends;
        Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                      std::uint64_t offset) override {
            ends.push_back(offset + data.size());
            return system_file_ops()->write_at(fd, data, offset);
        }
        Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                           std::span<const char> second,
                                                           std::uint64_t offset) override {
            // Only the end of the pair has to lie on a block boundary. The seam between the two
            // buffers may fall anywhere, because both reach the disk as one write.
            ends.push_back(offset + first.size() + second.size());
            return system_file_ops()->write_pair_at(fd, first, second, offset);
        }
        Status<std::error_code> set_length(int fd, std::uint64_t length) override {
            return system_file_ops()->set_length(fd, length);
        }
        Status<std::error_code> preallocate(int fd, std::uint64_t length) override {
            return system_file_ops()->preallocate(fd, length);
        }
        Status<std::error_code> rename_noreplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override {
            return system_file_ops()->rename_noreplace(from, to);
        }
    };
    // Less than one mebibyte, so the ranged case plans a single range as well. With several ranges
    // the end of each could lie off a block boundary, and the check below would have to allow for
    // that.
    const std::size_t size = 700'000;
    FileServer server(random_bytes(size));
    std::filesystem::create_directories(work_);
    using Fetch = std::function<Status<DownloadError>(FileOps&)>;
    const std::vector<std::pair<std::string, Fetch>> cases = {
        {"one request",
         [&](FileOps& files) {
             return download_single(part(), context(1), source(server.url(), size), files);
         }},
        {"ranges",
         [&](FileOps& files) {
             return download_http(part(), size, context(1), source(server.url(), size), files);
         }},
    };
    for (const auto& [name, fetch] : cases) {
        // The second way must not find the part file the first one finished.
        std::filesystem::remove(part());
        Recorded files;
        auto done = fetch(files);
        ASSERT_TRUE(done) << name << ": " << to_string(done.error());
        EXPECT_EQ(sha256(read_file(part())), sha256(server.blob())) << name;
        EXPECT_EQ(progress_->bytes_done.load(), size) << name;
        for (const std::uint64_t end : files.ends)
            EXPECT_TRUE(end % kWriteAlignBytes == 0 || end == size)
                << name << ": a write ends at " << end;
        // One write per whole block and one for the tail is the most allowed. Writing every
        // received piece by itself could still pass the boundary check if the pieces happened to
        // fit, but would break this limit.
        EXPECT_LE(files.ends.size(), size / kWriteAlignBytes + 1) << name;
    }
}

TEST_F(RunPlanTest, RefusedLinksFailBeforeAnyRequest) {
    FileServer server(random_bytes(10));
    core::HttpPlan bad;
    // Without a scheme the text is a relative address, and a plan has no base to resolve it
    // against, so the run ends while checking the link.
    bad.url = "cdn.example/v.mp4";
    auto unparsable = run(bad);
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(to_string(unparsable.error()),
              "Некорректная ссылка в плане загрузки: относительный адрес без базового");

    // run() builds its context itself, so run_plan is called directly here to turn local addresses
    // off. The test server runs on this machine and is refused for that reason alone.
    JobContext local = context(1);
    local.allow_local = false;
    auto refused = run_plan(local, task_, http_plan(server, 10, true), {}, files_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DownloadErrorKind::other);
    EXPECT_EQ(server.requests(), 0);
    // Refused before it wrote anything, the run leaves no empty work folder.
    EXPECT_FALSE(std::filesystem::exists(work_));
}

// Serves a one-second clip with one video and one audio stream, so the streams of every converted
// file can be checked. The clip is made by the ffmpeg found on the search path, while the
// conversions use the fixed paths from tools().
class ConvertTest : public RunPlanTest {
  protected:
    void SetUp() override {
        RunPlanTest::SetUp();
        media_ = dir_ / "clip.mkv";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
            "testsrc=size=64x48:rate=10:duration=1 "
            "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -c:a aac -shortest '" +
            media_.string() + "'";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use
        // server_ without checking that it holds a value.
        ASSERT_EQ(std::system(command.c_str()), 0);
        server_.emplace(read_file(media_));
    }

    media::ToolPaths tools() const { return {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", std::nullopt}; }

    std::filesystem::path media_;
    // Optional because the server needs the bytes of the clip, which exist only after ffmpeg has
    // run in SetUp.
    std::optional<FileServer> server_;
};

TEST_F(ConvertTest, OtherFormatsAreMadeByFfmpegAndPlaced) {
    struct Case {
        core::OutputFormat format;
        std::string name;
        std::vector<media::StreamKind> streams;
    };
    // mp4 must keep both streams in this order; mp3 and wav must hold sound alone. Probing the
    // placed file shows that it was really converted and not just given another extension.
    const std::vector<Case> cases = {
        {core::OutputFormat::mp4, "Film.mp4", {media::StreamKind::video, media::StreamKind::audio}},
        {core::OutputFormat::mp3, "Film.mp3", {media::StreamKind::audio}},
        {core::OutputFormat::wav, "Film.wav", {media::StreamKind::audio}},
    };
    const auto size = std::filesystem::file_size(media_);
    for (const auto& c : cases) {
        task_.selection.output = c.format;
        task_.output_path = (dir_ / "out" / c.name).string();
        auto placed = run(http_plan(*server_, size, true), 2, tools());
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(*placed, task_.output_path);
        auto probe = media::probe_media("/usr/bin/ffprobe", *placed);
        ASSERT_TRUE(probe) << probe.error().text();
        std::vector<media::StreamKind> kinds;
        for (const auto& s : probe->streams)
            kinds.push_back(s.kind);
        EXPECT_EQ(kinds, c.streams) << c.name;
        EXPECT_EQ(progress_->current_stage(), core::JobStage::convert);
        EXPECT_GT(progress_->stage_total.load(), 0u) << "the duration came from ffprobe";
        EXPECT_FALSE(std::filesystem::exists(work_));
    }
}

TEST_F(ConvertTest, ConversionWithoutFfmpegFailsAndKeepsTheDownload) {
    task_.selection.output = core::OutputFormat::mp3;
    task_.output_path = (dir_ / "out" / "Film.mp3").string();
    const auto size = std::filesystem::file_size(media_);
    auto placed = run(http_plan(*server_, size, true), 2, {});
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), DownloadError::message(std::string(kFfmpegNeeded)));
    // The failure comes after the download, and the part file stays whole in the work folder, so
    // the fetched bytes are not lost with it.
    EXPECT_EQ(read_file(work_ / "download.part"), read_file(media_));
    EXPECT_TRUE(entered_);

    // "original" needs no tool: the part file itself is placed.
    task_.selection.output = core::OutputFormat::original;
    task_.output_path = (dir_ / "out" / "Film.mkv").string();
    auto original = run(http_plan(*server_, size, true), 2, {});
    ASSERT_TRUE(original) << to_string(original.error());
    EXPECT_EQ(read_file(*original), read_file(media_));
}

TEST(ConversionJob, FollowsTheOutputFormat) {
    using core::OutputFormat;
    // No job at all means there is nothing to convert, and the runner places the part file as it
    // is.
    EXPECT_FALSE(conversion_job(OutputFormat::original, {"in", ""}, "out"));
    // These containers are made by remuxing, which takes just the input and the output path; the
    // audio formats below become an extraction job that names its format.
    for (const auto f :
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::webm, OutputFormat::mov}) {
        EXPECT_EQ(conversion_job(f, {"in", ""}, "out"),
                  media::FfmpegJob(media::RemuxJob{"in", "out"}));
    }
    EXPECT_EQ(
        conversion_job(OutputFormat::mp3, {"in", ""}, "out"),
        media::FfmpegJob(media::ExtractAudioJob{"in", "out", false, media::AudioFormat::mp3}));
    // Of the three audio formats checked here m4a is the one whose job has the flag set to true;
    // mp3 and wav have it false.
    EXPECT_EQ(conversion_job(OutputFormat::m4a, {"in", ""}, "out"),
              media::FfmpegJob(media::ExtractAudioJob{"in", "out", true, media::AudioFormat::m4a}));
    EXPECT_EQ(
        conversion_job(OutputFormat::wav, {"in", ""}, "out"),
        media::FfmpegJob(media::ExtractAudioJob{"in", "out", false, media::AudioFormat::wav}));
}

// The runner under a real manager: a task is paused halfway, resumed from
// its stored ranges and completes with the exact file.
TEST_F(HttpDownloadTest, ManagerRunsPausesAndResumesAnHttpTask) {
    const std::size_t size = 6 * 1'048'576;
    FileServer server(random_bytes(size));
    // Shared with the runner, so the test can set a hook and read the written bytes while the
    // manager works.
    auto files = std::make_shared<HookedFileOps>();
    core::Settings settings;
    settings.connections_per_task = 4;
    auto manager = DownloadManager::create(
        manager_services(*client_, sqlite_, std::make_shared<DownloadRunner>(files)), settings);

    auto task = manager->add_task(http_task(server, (dir_ / "downloads").string()));
    ASSERT_TRUE(task) << to_string(task.error());
    const std::string id = task->id;

    std::atomic<bool> pause_asked{false};
    files->on_write = [&](std::span<const char>,
                          std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        // Writes come from several ranges, and the exchange lets only the first one past 2 MiB ask
        // for the pause. The counter is not reset on resume, so without the flag the resumed run
        // would be paused again at its first write.
        if (files->written.load() >= 2 * 1'048'576 && !pause_asked.exchange(true))
            (void)manager->pause(id);
        return std::nullopt;
    };
    auto status = [&] {
        // A failed read or a missing row counts as queued, so the waits below go on to their time
        // limit instead of reading an empty result.
        auto row = sqlite_->get(id);
        return row && *row ? (*row)->status : core::TaskStatus::queued;
    };
    manager->start_scheduler();
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return status() == core::TaskStatus::paused; }, 30s));
    const auto saved = sqlite_->segments(id);
    ASSERT_TRUE(saved);
    // 6 MiB over four connections gives four ranges of 1.5 MiB, all stored although the task
    // stopped halfway.
    EXPECT_EQ(saved->size(), 4u);

    const int before = server.requests();
    ASSERT_TRUE(manager->resume(id));
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return status() == core::TaskStatus::completed; }, 30s));
    const auto done = sqlite_->get(id);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->output_path, (dir_ / "downloads" / "Clip.bin").string());
    EXPECT_EQ(sha256(read_file((*done)->output_path)), sha256(server.blob()));
    // The counter covers both runs, so whatever exceeds the size was written twice. The bound
    // allows each of the four ranges one checkpoint and one receive buffer of repeated bytes.
    EXPECT_LT(files->written.load(), size + 4 * (kCheckpointBytes + kReceiveBufferBytes));
    EXPECT_GT(server.requests(), before);
    // The work folder lies beside the output under the task's id and must be gone once the task is
    // completed.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "downloads" / (".rurov-" + id)));
}

// An orderly stop, a pause or the program's quit (as on SIGTERM), keeps the
// exact progress of every range: the resumed download asks each range from
// the byte where its written bytes end, and no byte is written twice.
TEST_F(HttpDownloadTest, OrderlyStopsKeepTheExactProgressOfEveryRange) {
    const std::size_t size = 6 * 1'048'576;
    FileServer server(random_bytes(size, 11));
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "pause");
        auto files = std::make_shared<HookedFileOps>();
        core::Settings settings;
        settings.connections_per_task = 4;
        // Lets the restarted manager take up the interrupted task by itself; the quit case never
        // calls resume.
        settings.auto_resume = true;
        // Used a second time after the quit. The new manager gets a new runner but the same store
        // and file operations, so the records and the count of written bytes carry over the
        // restart.
        auto start_manager = [&] {
            return DownloadManager::create(
                manager_services(*client_, sqlite_, std::make_shared<DownloadRunner>(files)),
                settings);
        };
        auto manager = start_manager();
        auto task =
            manager->add_task(http_task(server, (dir_ / (quit ? "quit" : "pause")).string()));
        ASSERT_TRUE(task) << to_string(task.error());
        const std::string id = task->id;

        // Halfway the writes wait until the stop has been asked for, so the
        // ranges are mid-body when it comes.
        std::atomic<bool> halfway{false};
        std::atomic<bool> stopping{false};
        files->on_write =
            [&](std::span<const char>,
                std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
            if (files->written.load() < 2 * 1'048'576)
                return std::nullopt;
            // In the pause case the first write past 2 MiB releases the others and asks for the
            // pause itself. In the quit case the writes are held until the test thread sets the
            // flag. It stays set, so the writes of the resumed run are not held.
            if (!halfway.exchange(true) && !quit) {
                stopping = true;
                (void)manager->pause(id);
            }
            (void)rurov::testing::wait_for([&] { return stopping.load(); }, 20s);
            return std::nullopt;
        };
        auto status = [&] {
            auto row = sqlite_->get(id);
            return row && *row ? (*row)->status : core::TaskStatus::queued;
        };
        manager->start_scheduler();
        if (quit) {
            ASSERT_TRUE(rurov::testing::wait_for([&] { return halfway.load(); }, 30s));
            // Set before shutdown is called: held writes could otherwise wait up to 20 seconds and
            // outlast the 10 seconds the shutdown is given.
            stopping = true;
            EXPECT_TRUE(manager->shutdown(10s));
            // Left for the next start's recovery, which queues it again.
            EXPECT_EQ(status(), core::TaskStatus::downloading);
        } else {
            ASSERT_TRUE(rurov::testing::wait_for(
                [&] { return status() == core::TaskStatus::paused; }, 30s));
        }
        // Read after the task has stopped, so no write can come between this count and the records
        // it is compared with.
        const std::uint64_t written_before = files->written.load();
        const auto saved = sqlite_->segments(id);
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->size(), 4u);
        std::uint64_t stored = 0;
        std::multiset<std::string> expected;
        for (const auto& r : *saved) {
            stored += r.bytes_done;
            // A range whose bytes are all in completes without a request.
            if (!r.done && *r.range_start + r.bytes_done <= *r.range_end) {
                // Range ends are inclusive. A range from 0 to 1,572,863 with 500 bytes done asks
                // for bytes=500-1572863; with all 1,572,864 done its next byte lies past the end
                // and no request is expected.
                expected.insert("bytes=" + std::to_string(*r.range_start + r.bytes_done) + "-" +
                                std::to_string(*r.range_end));
            }
        }
        // Every byte in the part file is counted in the stored ranges.
        EXPECT_EQ(stored, written_before);
        EXPECT_LT(stored, size);

        // Requests from here on belong to the resumed download.
        const std::size_t before = server.ranges().size();
        if (quit) {
            // The old manager is destroyed before the new one is made, so two managers never work
            // on the same task and store.
            manager.reset();
            manager = start_manager();
            ASSERT_TRUE(manager->recover_on_start());
            manager->start_scheduler();
        } else {
            ASSERT_TRUE(manager->resume(id));
        }
        ASSERT_TRUE(
            rurov::testing::wait_for([&] { return status() == core::TaskStatus::completed; }, 30s));
        const auto done = sqlite_->get(id);
        ASSERT_TRUE(done && *done);
        EXPECT_EQ(sha256(read_file((*done)->output_path)), sha256(server.blob()));
        // Both runs together wrote exactly the size of the file. With the matching checksum this
        // means that no byte was written twice and none was left out.
        EXPECT_EQ(files->written.load(), size);
        // Each range resumes exactly where its stored bytes end. A request
        // that a busy machine retries before any byte arrived asks for the
        // same range again and fetches nothing twice, so requests count once.
        const auto all = server.ranges();
        const std::set<std::string> resumed(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
        EXPECT_EQ(resumed, std::set<std::string>(expected.begin(), expected.end()));
    }
}

}  // namespace
}  // namespace rurov::download::testing
