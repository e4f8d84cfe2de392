// What a stream run leaves for the next one. No piece record counts bytes
// that no sync has covered (in the joining file, or in a piece file and the
// folder it was moved into). A stream served at a measured pace from
// 127.0.0.1 and stopped, or killed, half-way through its pieces goes on with
// Range requests for their rest, AES-128 pieces at a whole block, and ends
// byte for byte as a whole run does; a server that ignores Range has the
// piece start over.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "aligned_writer.hpp"
#include "disk_watch.hpp"
#include "http_download_fixture.hpp"
#include "manual_clock.hpp"
#include "runner_paths.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"
#include "stream_sink.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using stream_testing::read_file;

const std::array<std::uint8_t, 16> kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 251 + i / 4099);
    return s;
}

// The key of AES-128 piece `i`: at `url`, with an IV of the piece's own.
StreamKey piece_key(const std::string& url, int i) {
    StreamKey key{url, {}};
    key.iv[15] = static_cast<std::uint8_t>(i + 1);
    key.iv[3] = 0x5a;
    return key;
}

using testing::DiskWatch;

class StreamKeptTest : public stream_testing::StreamTest {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        stream_testing::serve_bodies(
            server_, bodies_,
            [this](const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> body) {
                if (req.path == "/key") {
                    res.set_content(*body, "application/octet-stream");
                    return;
                }
                const std::size_t slice =
                    req.path == "/p0.ts" && first_slice_ > 0 ? first_slice_.load() : slice_.load();
                stream_testing::serve_paced(req, res, body, slice, 10ms, range_answer_, sent_);
            });
    }

    // One track of `n` pieces of `size` bytes (before encryption) served as
    // "/p{i}.ts": with `aes`, AES-128 with an IV of its own each.
    std::vector<StreamTrack> serve(int n, std::size_t size, bool aes) {
        StreamTrack track;
        track.extension = "ts";
        plain_.clear();
        total_ = 0;
        bodies_.put("/key", std::string(reinterpret_cast<const char*>(kKey.data()), kKey.size()));
        for (int i = 0; i < n; ++i) {
            const std::string path = "/p" + std::to_string(i) + ".ts";
            const std::string plain = pattern(size, static_cast<char>('a' + i));
            plain_ += plain;
            StreamSegment segment{server_.url(path), std::nullopt, std::nullopt};
            std::string body = plain;
            if (aes) {
                const StreamKey key = piece_key(server_.url("/key"), i);
                body = stream_testing::aes128_cbc_encrypt(plain, kKey, key.iv);
                segment.key = key;
            }
            total_ += body.size();
            bodies_.put(path, std::move(body));
            track.media_segments.push_back(std::move(segment));
        }
        return {track};
    }

    std::filesystem::path joining() const { return track_joining_path(work(), 0, "ts"); }

    // The next case of a test starts with no records, no work folder and a
    // fresh token.
    void start_afresh() {
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        new_token();
    }

    // Runs the track until `half_way` holds, then stops the run; returns the
    // records it left.
    std::vector<core::SegmentRecord> stop_when(const std::vector<StreamTrack>& tracks,
                                               const std::function<bool()>& half_way) {
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner([&] {
                result = download_stream(context_, tracks, work(), *system_file_ops(), true);
            });
            EXPECT_TRUE(rurov::testing::wait_for(half_way, 20s));
            stop_.request_stop();
        }
        EXPECT_TRUE(result && !*result && result->error() == DownloadError::stopped());
        auto records = store_->segments("t1");
        EXPECT_TRUE(records);
        return records ? *records : std::vector<core::SegmentRecord>{};
    }

    // Runs the track again to its end, on a fresh log, the server sending
    // `slice` bytes a step: it ends as a whole run's (in the joining file, or
    // in the pieces' own files without `join`).
    void run_again(const std::vector<StreamTrack>& tracks, std::size_t slice, bool join = true) {
        server_.clear_log();
        slice_ = slice;
        new_token();
        ASSERT_TRUE(download_stream(context_, tracks, work(), *system_file_ops(), join));
        std::string got;
        if (join) {
            got = read_file(joining());
        } else {
            for (std::size_t i = 0; i < tracks[0].media_segments.size(); ++i)
                got += read_file(part_path(work(), 0, i));
        }
        EXPECT_TRUE(got == plain_) << "the track differs from a whole run's";
    }

    // Runs `run` while a watcher notes the lowest figure the job shows once
    // the run has set it (above 0).
    std::uint64_t lowest_figure(const std::function<void()>& run) {
        std::atomic<std::uint64_t> lowest{~std::uint64_t{0}};
        {
            std::jthread watcher([&](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    if (const std::uint64_t now = context_.progress->bytes_done.load(); now > 0)
                        lowest = std::min(lowest.load(), now);
                    std::this_thread::sleep_for(1ms);
                }
            });
            run();
        }
        return lowest.load();
    }

    // Waits until the server has stopped sending what the stopped run left
    // on its way (into the sockets' buffers), then counts afresh.
    void quiet_server() { EXPECT_TRUE(stream_testing::wait_until_quiet(*sent_)); }

    // The bytes the records keep: whole pieces and kept beginnings.
    static std::uint64_t kept_by(const std::vector<core::SegmentRecord>& records) {
        std::uint64_t sum = 0;
        for (const auto& r : records)
            sum += r.bytes_done;
        return sum;
    }

    stream_testing::Bodies bodies_;
    std::string plain_;
    std::uint64_t total_ = 0;
    std::atomic<std::size_t> slice_ = 8 * 1024;
    // The first piece's slice, when not 0: a piece far slower than the rest.
    std::atomic<std::size_t> first_slice_ = 0;
    std::atomic<stream_testing::RangeAnswer> range_answer_{stream_testing::RangeAnswer::partial};
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    MediaServer server_;  // last: stops before what it serves goes
};

// Every record, done or keeping a beginning, is checked against the disk as
// it is stored: on the joining-file road (pieces written in place) and on the
// piece-file road (each piece in its own file, moved into the folder).
TEST_F(StreamKeptTest, NoRecordIsStoredBeforeASyncCoversItsBytes) {
    for (const bool joining_road : {true, false}) {
        SCOPED_TRACE(joining_road ? "joining file" : "piece files");
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        const std::size_t size = 96 * 1024;
        const auto tracks = serve(6, size, false);
        slice_ = 32 * 1024;

        DiskWatch watch;
        auto store = std::make_shared<testing::SwitchableStore>(store_);
        int checked = 0;
        std::vector<std::string> ahead;
        store->after_upsert = [&](const core::SegmentRecord& r) {
            if (r.bytes_done == 0)
                return;
            ++checked;
            const auto piece = part_path(work(), 0, r.idx);
            auto tmp = piece;
            tmp.replace_extension("tmp");
            const bool lasting = std::filesystem::exists(piece)
                                     ? watch.lasting(piece, 0, r.bytes_done, true)
                                 : !r.done && std::filesystem::exists(tmp)
                                     ? watch.lasting(tmp, 0, r.bytes_done, true)
                                     // In the joining file: a whole piece after every
                                     // piece before it, a beginning in its place.
                                     : watch.lasting(joining(), r.done ? 0 : r.idx * size,
                                                     r.idx * size + r.bytes_done);
            if (!lasting)
                ahead.push_back(std::to_string(r.idx) + (r.done ? " done" : " kept"));
        };
        context_.repository = store;
        context_.connections = 3;
        ASSERT_TRUE(download_stream(context_, tracks, work(), watch, joining_road));
        EXPECT_GE(checked, 6);
        EXPECT_EQ(ahead, std::vector<std::string>{}) << "records ahead of the disk";
        context_.repository = store_;
    }
}

// A round of syncs runs beside the transfers: while its sync takes long (a
// slow disk), the pieces go on arriving and being written, no record is
// stored before that sync returned, and none ever counts bytes that no
// finished sync covered.
TEST_F(StreamKeptTest, ThePiecesGoOnWhileASyncRuns) {
    const std::size_t size = 512 * 1024;
    const auto tracks = serve(12, size, false);
    DiskWatch watch;
    auto store = std::make_shared<testing::SwitchableStore>(store_);
    std::atomic<int> records{0};
    std::atomic<int> ahead{0};
    store->after_upsert = [&](const core::SegmentRecord& r) {
        if (r.bytes_done == 0)
            return;
        ++records;
        // In the joining file (a whole piece after every piece before it, a
        // beginning in its place), or in its own file (a piece that waited
        // long for its place), or kept in its ".tmp" file.
        const auto piece = part_path(work(), 0, r.idx);
        auto tmp = piece;
        tmp.replace_extension("tmp");
        const bool lasting =
            r.done && std::filesystem::exists(piece) ? watch.lasting(piece, 0, r.bytes_done, true)
            : !r.done && std::filesystem::exists(tmp)
                ? watch.lasting(tmp, 0, r.bytes_done, true)
                : watch.lasting(joining(), r.done ? 0 : r.idx * size, r.idx * size + r.bytes_done);
        if (!lasting)
            ++ahead;
    };
    context_.repository = store;
    context_.connections = 3;
    watch.hold();
    std::optional<Status<DownloadError>> done;
    std::jthread job([&] { done = download_stream(context_, tracks, work(), watch, true); });
    const bool began = rurov::testing::wait_for([&] { return watch.syncs_begun() > 0; }, 20s);
    const int writes = watch.writes();
    const bool went_on =
        began && rurov::testing::wait_for([&] { return watch.writes() >= writes + 4; }, 20s);
    const int written_then = watch.writes() - writes;
    const int records_then = records.load();
    watch.let_go();
    job.join();
    context_.repository = store_;
    ASSERT_TRUE(began);
    EXPECT_TRUE(went_on) << "the transfers waited for the sync: " << written_then << " writes";
    EXPECT_EQ(records_then, 0) << "stored before the first sync returned";
    ASSERT_TRUE(done.has_value() && *done) << to_string(done->error());
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the stream";
    EXPECT_GE(records.load(), 12);
    EXPECT_EQ(ahead.load(), 0) << "records ahead of the disk";
}

// The real file operations, keeping every write's range per file, in order.
class WriteEnds final : public FileOps {
  public:
    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        auto n = system_file_ops()->write_at(fd, data, offset);
        if (n) {
            struct stat st {};
            ::fstat(fd, &st);
            std::lock_guard lock(mutex_);
            writes_[st.st_ino].emplace_back(offset, offset + *n);
        }
        return n;
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        return system_file_ops()->set_length(fd, length);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes_of(
        const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return {};
        std::lock_guard lock(mutex_);
        return writes_[st.st_ino];
    }

  private:
    std::mutex mutex_;
    std::map<ino_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> writes_;
};

// The pieces' bytes reach the joining file in writes that end on 64 KiB
// boundaries of the file, or where a piece ends (a write held back and the
// one after it may go as two calls), whether a piece was written
// in place as it came or waited in memory for its place. (The job's clock
// stands still: no beat writes a kept beginning's tail meanwhile.)
TEST_F(StreamKeptTest, ThePiecesAreWrittenOnWholeBlocksOfTheFile) {
    const std::size_t size = 300 * 1024 + 7;
    const auto tracks = serve(6, size, false);
    slice_ = 64 * 1024;
    context_.clock = std::make_shared<testing::ManualClock>();
    context_.connections = 3;
    WriteEnds files;
    ASSERT_TRUE(download_stream(context_, tracks, work(), files, true));
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the stream";
    const auto writes = files.writes_of(joining());
    EXPECT_GE(writes.size(), 6u);
    const auto whole = [&](std::uint64_t end) {
        return end % kWriteAlignBytes == 0 || end % size == 0;
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const std::uint64_t end = writes[i].second;
        // Held-back bytes, then the new ones up to a boundary.
        const bool with_next =
            i + 1 < writes.size() && writes[i + 1].first == end && whole(writes[i + 1].second);
        EXPECT_TRUE(whole(end) || with_next)
            << "a write ends at " << end << ", inside a block of a piece";
    }
}

// Stopped while two AES-128 pieces are half-way (one written in place in the
// joining file, one waiting in memory for its place): each keeps its
// beginning, a whole number of blocks, and the next run asks only for the
// rest, decrypting on from the block before it. The track is the same as a
// whole run's, and the server sent the stream about once.
TEST_F(StreamKeptTest, AnAesStreamStoppedMidPieceGoesOnWhereItStopped) {
    const std::size_t size = 300 * 1024 + 5;
    const auto tracks = serve(4, size, true);
    context_.connections = 2;
    const auto records = stop_when(tracks, [&] {
        return context_.progress->bytes_done.load() >= 300 * 1024 &&
               context_.progress->parts_done.load() == 0;
    });
    std::map<std::uint32_t, std::uint64_t> kept;
    for (const auto& r : records) {
        if (!r.done && r.bytes_done > 0)
            kept[r.idx] = r.bytes_done;
    }
    ASSERT_EQ(kept.size(), 2u) << "both pieces in flight keep their beginning";
    for (const auto& [idx, bytes] : kept)
        EXPECT_EQ(bytes % 16, 0u) << "piece " << idx;
    EXPECT_EQ(context_.progress->bytes_done.load(), kept_by(records));
    EXPECT_EQ(context_.progress->kept_bytes.load(), kept_by(records));
    quiet_server();

    server_.clear_log();
    slice_ = 64 * 1024;
    new_token();
    const std::uint64_t lowest = lowest_figure(
        [&] { ASSERT_TRUE(download_stream(context_, tracks, work(), *system_file_ops(), true)); });
    EXPECT_GE(lowest, kept_by(records)) << "the figure fell below what was kept";
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from a whole run's";
    const auto paths = server_.log();
    const auto ranges = server_.range_log();
    for (const auto& [idx, bytes] : kept) {
        const std::string path = "/p" + std::to_string(idx) + ".ts";
        const auto at = std::find(paths.begin(), paths.end(), path);
        ASSERT_NE(at, paths.end());
        EXPECT_EQ(ranges[static_cast<std::size_t>(at - paths.begin())],
                  "bytes=" + std::to_string(bytes) + "-");
    }
    // What was sent but not kept is at most what the stop caught in flight.
    // The server was asked for nothing that was kept.
    EXPECT_LE(sent_->load(), total_ - kept_by(records));
}

// The same stop, then a server that answers the Range request with a 200:
// with the whole piece (it ignores Range), or with only the rest while it
// says 200 (a Content-Range beside it); or with a 206 that ends before the
// piece does (a server that caps its answers). Either way the pieces start
// over, the track is exact, and the figures count every byte once.
TEST_F(StreamKeptTest, AServerThatCannotGoOnWithAPieceHasItStartOver) {
    using stream_testing::RangeAnswer;
    for (const RangeAnswer answer :
         {RangeAnswer::whole, RangeAnswer::cut, RangeAnswer::short_206}) {
        SCOPED_TRACE(answer == RangeAnswer::whole ? "the whole piece"
                     : answer == RangeAnswer::cut ? "the rest, as a 200"
                                                  : "a part of the rest, as a 206");
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        range_answer_ = RangeAnswer::partial;
        slice_ = 8 * 1024;
        const std::size_t size = 300 * 1024;
        const auto tracks = serve(4, size, false);
        context_.connections = 2;
        const auto records = stop_when(tracks, [&] {
            return context_.progress->bytes_done.load() >= 300 * 1024 &&
                   context_.progress->parts_done.load() == 0;
        });
        ASSERT_GT(kept_by(records), 0u);
        quiet_server();

        range_answer_ = answer;
        ASSERT_NO_FATAL_FAILURE(run_again(tracks, 64 * 1024));
        const auto ranges = server_.range_log();
        EXPECT_GE(
            std::count_if(ranges.begin(), ranges.end(), [](const auto& r) { return !r.empty(); }),
            1)
            << "a kept beginning was not asked to go on";
        const auto records_after = store_->segments("t1");
        ASSERT_TRUE(records_after);
        for (const auto& r : *records_after)
            EXPECT_TRUE(r.done) << r.idx;
        EXPECT_EQ(context_.progress->bytes_done.load(), plain_.size())
            << "given-up beginnings still counted";
        EXPECT_EQ(context_.progress->tracks[0].pieces_bytes.load(), plain_.size());
        EXPECT_EQ(context_.progress->tracks[0].flight_bytes.load(), 0u);
    }
}

// The child half of the next test: a run of the track the parent serves, in
// the store and work folder the parent gives, until the parent kills it.
// Disabled, so that ctest does not list it; the parent runs it on purpose.
TEST(StreamKeptChild, DISABLED_Run) {
    const char* url = std::getenv("RUROV_KEPT_CHILD_URL");
    const char* data = std::getenv("RUROV_KEPT_CHILD_DATA");
    const char* count = std::getenv("RUROV_KEPT_CHILD_PIECES");
    if (!url || !data || !count)
        GTEST_SKIP() << "only run by StreamKeptTest.AKilledRunGoesOnWithThePieceItWasFetching";
    auto pool = db::open_database(std::filesystem::path(data) / "data" / "rurov.db");
    ASSERT_TRUE(pool);
    JobContext context = stream_testing::test_context();
    context.repository = std::make_shared<db::SqliteTaskRepository>(*pool);
    const char* connections = std::getenv("RUROV_KEPT_CHILD_CONNECTIONS");
    context.connections = connections ? static_cast<std::uint32_t>(std::atoi(connections)) : 2;
    const bool aes = std::getenv("RUROV_KEPT_CHILD_AES") != nullptr;
    const bool join = std::getenv("RUROV_KEPT_CHILD_OWN_FILES") == nullptr;
    // The figure goes into the task's row as the scheduler stores it.
    std::jthread figures([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto task = context.repository->get("t1"); task && *task) {
                (*task)->bytes_done = context.progress->bytes_done.load();
                (void)context.repository->update(**task);
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    StreamTrack track;
    track.extension = "ts";
    for (int i = 0; i < std::atoi(count); ++i) {
        track.media_segments.push_back(
            {std::string(url) + "/p" + std::to_string(i) + ".ts", std::nullopt, std::nullopt});
        if (aes)
            track.media_segments.back().key = piece_key(std::string(url) + "/key", i);
    }
    const std::vector<StreamTrack> tracks = {track};
    (void)download_stream(context, tracks, std::filesystem::path(data) / "out" / ".rurov-t1",
                          *system_file_ops(), join);
}

// Killed while its first two pieces are arriving: the beginnings a beat
// recorded survive, and the next run asks only for the rest of each. A clear
// piece is written in place in the joining file (the second one further on,
// after the first one's stated length); an AES-128 piece after the first
// waits in memory for the first one's end (its place is not known before),
// and goes to its own file on the beat after, so that the crash does not
// lose it.
TEST_F(StreamKeptTest, AKilledRunGoesOnWithThePiecesItWasFetching) {
    for (const bool aes : {false, true}) {
        SCOPED_TRACE(aes ? "AES-128" : "clear");
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        slice_ = 8 * 1024;
        const std::size_t size = 3 * 1024 * 1024;
        const auto tracks = serve(3, size, aes);
        std::vector<std::string> env = {"RUROV_KEPT_CHILD_URL=" + server_.url(""),
                                        "RUROV_KEPT_CHILD_DATA=" + dir_.path().string(),
                                        "RUROV_KEPT_CHILD_PIECES=3"};
        if (aes)
            env.emplace_back("RUROV_KEPT_CHILD_AES=1");
        const pid_t child = stream_testing::start_child_test("StreamKeptChild.DISABLED_Run", env);
        ASSERT_NE(child, 0);
        std::map<std::uint32_t, std::uint64_t> kept;
        const bool reached = rurov::testing::wait_for(
            [&] {
                auto records = store_->segments("t1");
                if (records) {
                    for (const auto& r : *records) {
                        if (!r.done && r.bytes_done > 0)
                            kept[r.idx] = r.bytes_done;
                    }
                }
                return kept.contains(0) && kept.contains(1);
            },
            20s);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(reached) << "no beginning of the second piece was recorded";
        quiet_server();
        // What the records keep now (a beat may have stored more since).
        const auto records = store_->segments("t1");
        ASSERT_TRUE(records);

        ASSERT_NO_FATAL_FAILURE(run_again(tracks, 256 * 1024));
        const auto paths = server_.log();
        const auto ranges = server_.range_log();
        for (const std::uint32_t idx : {0u, 1u}) {
            const std::string path = "/p" + std::to_string(idx) + ".ts";
            const auto first = std::find(paths.begin(), paths.end(), path);
            ASSERT_NE(first, paths.end());
            const std::string asked = ranges[static_cast<std::size_t>(first - paths.begin())];
            ASSERT_TRUE(asked.starts_with("bytes=")) << path << " was fetched whole";
            EXPECT_GE(std::stoull(asked.substr(6)), kept[idx]) << path;
        }
        EXPECT_LE(sent_->load(), total_ - kept_by(*records))
            << "the server was asked again for bytes kept";
        EXPECT_FALSE(std::filesystem::exists(part_path(work(), 0, 1).replace_extension("tmp")));
    }
}

}  // namespace
}  // namespace rurov::download

namespace rurov::download {
namespace {

// Killed mid-piece on a slow link (about 64 KB/s over two connections) with
// pieces smaller than the blocks the transfers gather before a write: every
// byte that arrived is on the disk and covered by the next beat's sync, so
// the kill costs about a beat of bytes per piece in flight, and the stream is
// sent at most 1.2 times in all. The row, which showed bytes in flight too,
// takes the kept bytes at the next start, and the resumed run's figure never
// falls below it. Clear pieces written in place in the joining file, and
// AES-128 pieces in their own files.
TEST_F(StreamKeptTest, AKillOnASlowLinkCostsAtMostABeatPerPieceInFlight) {
    struct Case {
        const char* name;
        bool aes;
        bool join;
    };
    for (const Case c :
         {Case{"clear, joining file", false, true}, Case{"AES-128, own files", true, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        core::Task row = task_;
        row.status = core::TaskStatus::downloading;
        ASSERT_TRUE(store_->update(row));
        slice_ = 320;  // every 10 ms: 32 KB/s a connection
        const std::size_t size = 200 * 1024;
        const auto tracks = serve(4, size, c.aes);
        std::vector<std::string> env = {"RUROV_KEPT_CHILD_URL=" + server_.url(""),
                                        "RUROV_KEPT_CHILD_DATA=" + dir_.path().string(),
                                        "RUROV_KEPT_CHILD_PIECES=4"};
        if (c.aes)
            env.emplace_back("RUROV_KEPT_CHILD_AES=1");
        if (!c.join)
            env.emplace_back("RUROV_KEPT_CHILD_OWN_FILES=1");
        sent_->store(0);
        const pid_t child = stream_testing::start_child_test("StreamKeptChild.DISABLED_Run", env);
        ASSERT_NE(child, 0);
        // Both pieces in flight three quarters in, neither complete.
        const bool reached =
            rurov::testing::wait_for([&] { return sent_->load() >= 300'000; }, 30s);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(reached) << "the child did not fetch";
        const std::uint64_t first = sent_->load();
        quiet_server();

        auto shown = store_->get("t1");
        ASSERT_TRUE(shown && *shown);
        ASSERT_TRUE(store_->recover_interrupted());
        auto stored = store_->get("t1");
        ASSERT_TRUE(stored && *stored);
        const auto records = store_->segments("t1");
        ASSERT_TRUE(records);
        EXPECT_EQ((*stored)->bytes_done, kept_by(*records))
            << "the row shows " << (*shown)->bytes_done << " after the crash";

        const std::uint64_t lowest =
            lowest_figure([&] { ASSERT_NO_FATAL_FAILURE(run_again(tracks, 64 * 1024, c.join)); });
        EXPECT_GE(lowest, (*stored)->bytes_done) << "the row fell after the crash";
        const std::uint64_t again = first + sent_->load() - total_;
        EXPECT_LE(again, total_ / 5) << "sent " << first << " before the kill, " << sent_->load()
                                     << " after it, of " << total_;
    }
}

}  // namespace
}  // namespace rurov::download

namespace rurov::download {
namespace {

// The writeback of the files a stream writes waits for the disk's queue, on
// a busy disk for seconds: it is started beside the transfers, never on
// their thread, and the pieces go on arriving and being written meanwhile.
TEST_F(StreamKeptTest, ThePiecesGoOnWhileAWritebackWaitsForTheDisk) {
    for (const bool join : {true, false}) {
        SCOPED_TRACE(join ? "joining file" : "piece files");
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        const std::size_t size = 1024 * 1024;
        const auto tracks = serve(12, size, false);
        slice_ = 64 * 1024;
        context_.connections = 3;
        DiskWatch watch;
        std::atomic<int> asked{0};
        std::atomic<bool> all_written_while_held{false};
        watch.on_writeback = [&] {
            // The first is held until every byte is written.
            if (asked.fetch_add(1) == 0) {
                all_written_while_held =
                    rurov::testing::wait_for([&] { return watch.written() >= plain_.size(); }, 10s);
            }
        };
        ASSERT_TRUE(download_stream(context_, tracks, work(), watch, join));
        EXPECT_GE(watch.writebacks(), 1);
        EXPECT_FALSE(watch.wrote_back_on(std::this_thread::get_id()))
            << "a writeback was started on the transfers' thread";
        EXPECT_TRUE(all_written_while_held.load()) << "the transfers waited for the writeback";
    }
}

// Every sync takes two seconds (a slow disk): a stop still ends the run
// within 8 s (the pause reads "paused" then, and a quit, which waits 5 s, is
// not cut off before), and the round it waits for is stored: every piece in
// flight keeps what its file holds.
TEST_F(StreamKeptTest, AStopOnADiskWhoseSyncsTakeSecondsEndsSoonAndStoresItsRound) {
    const std::size_t size = 512 * 1024;
    const auto tracks = serve(12, size, false);
    slice_ = 2 * 1024;
    context_.connections = 4;
    DiskWatch watch;
    watch.sync_time = 2s;
    std::optional<Status<DownloadError>> result;
    std::optional<std::chrono::steady_clock::time_point> ended;
    {
        std::jthread runner([&] {
            result = download_stream(context_, tracks, work(), watch, true);
            ended = std::chrono::steady_clock::now();
        });
        // Into the pieces, with a round of syncs under way.
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] { return watch.syncs_begun() > 0 && sent_->load() >= 4 * 100 * 1024; }, 30s));
        stop_.request_stop();
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(rurov::testing::wait_for([&] { return result.has_value(); }, 30s));
        ASSERT_TRUE(ended);
        EXPECT_LE(*ended - stopped, 8s) << "the stop waited for the syncs one after another";
    }
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), DownloadError::stopped());
    const auto records = store_->segments("t1");
    ASSERT_TRUE(records);
    int kept = 0;
    for (const auto& r : *records) {
        if (!r.done && r.bytes_done > 0)
            ++kept;
    }
    EXPECT_EQ(kept, 4) << "a piece in flight kept nothing";
    EXPECT_EQ(context_.progress->kept_bytes.load(), kept_by(*records));
}

}  // namespace
}  // namespace rurov::download

namespace rurov::download {
namespace {

// The first piece comes a hundred times slower than the rest (a common case
// on a real link), and the run is killed once every later piece is in and
// two beats have gone by: the whole pieces that wait behind the slow one in
// the joining file were recorded at those beats. The row after the crash
// counts them, the run after it never shows less, and it asks the server
// only for the slow piece's rest: the stream is sent at most 1.2 times.
TEST_F(StreamKeptTest, AKillKeepsTheWholePiecesThatWaitBehindASlowOne) {
    ASSERT_NO_FATAL_FAILURE(start_afresh());
    core::Task row = task_;
    row.status = core::TaskStatus::downloading;
    ASSERT_TRUE(store_->update(row));
    const int count = 30;
    const std::size_t size = 64 * 1024;
    const auto tracks = serve(count, size, false);
    slice_ = 8 * 1024;  // about 800 KB/s a connection
    first_slice_ = 40;  // 4 KB/s: the first piece takes 16 s
    sent_->store(0);
    const pid_t child = stream_testing::start_child_test(
        "StreamKeptChild.DISABLED_Run",
        {"RUROV_KEPT_CHILD_URL=" + server_.url(""), "RUROV_KEPT_CHILD_DATA=" + dir_.path().string(),
         "RUROV_KEPT_CHILD_PIECES=" + std::to_string(count), "RUROV_KEPT_CHILD_CONNECTIONS=4"});
    ASSERT_NE(child, 0);
    // Every later piece sent, then two beats that each recorded more of the
    // slow piece (which both the record of the slow piece and the row show).
    const auto first_piece = [&]() -> std::optional<core::SegmentRecord> {
        auto records = store_->segments("t1");
        if (!records)
            return std::nullopt;
        for (const auto& r : *records) {
            if (r.idx == 0)
                return r;
        }
        return std::nullopt;
    };
    const bool later_sent =
        rurov::testing::wait_for([&] { return sent_->load() >= total_ - size + 1; }, 30s);
    int beats = 0;
    std::uint64_t seen = first_piece() ? first_piece()->bytes_done : 0;
    const bool reached = later_sent && rurov::testing::wait_for(
                                           [&] {
                                               const auto r = first_piece();
                                               if (r && (r->bytes_done != seen || r->done)) {
                                                   seen = r->bytes_done;
                                                   ++beats;
                                               }
                                               return beats >= 2;
                                           },
                                           30s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(reached) << "the later pieces did not come, or no beat recorded the slow one";
    const std::uint64_t first = sent_->load();
    quiet_server();
    first_slice_ = 0;

    ASSERT_TRUE(store_->recover_interrupted());
    auto stored = store_->get("t1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_GE((*stored)->bytes_done, total_ - size)
        << "the row after the crash lost whole pieces: " << (*stored)->bytes_done << " of "
        << total_;
    const std::uint64_t lowest =
        lowest_figure([&] { ASSERT_NO_FATAL_FAILURE(run_again(tracks, 64 * 1024)); });
    EXPECT_GE(lowest, (*stored)->bytes_done) << "the row fell after the crash";
    const std::uint64_t again = first + sent_->load() - total_;
    EXPECT_LE(again, total_ / 5) << "sent " << first << " before the kill, " << sent_->load()
                                 << " after it, of " << total_;
}

}  // namespace
}  // namespace rurov::download
