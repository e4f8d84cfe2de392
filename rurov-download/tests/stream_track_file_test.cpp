// Pieces written straight into their track's joining file while the run
// goes on: in order whatever order they finish in, within the memory bound,
// and resumable after a stop or a disk failure without fetching a recorded
// piece again.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "http_download_fixture.hpp"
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
using testing::HookedFileOps;

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class StreamTrackFileTest : public stream_testing::StreamTest {
  protected:
    // One track of `n` segments of `size` bytes served as "/s{i}.ts"; with
    // `stated` false they are sent without a length (chunked), so that a
    // piece's place is known only once every piece before it has ended.
    // While `stall_first_` is set, "/s0.ts" sends its head and first block,
    // then waits.
    std::vector<StreamTrack> serve(int n, std::size_t size, bool stated) {
        StreamTrack track;
        track.extension = "ts";
        expected_.clear();
        stated_ = stated;
        for (int i = 0; i < n; ++i) {
            const std::string path = "/s" + std::to_string(i) + ".ts";
            std::string body = pattern(size, static_cast<char>('a' + i % 20));
            expected_ += body;
            bodies_.put(path, std::move(body));
            track.media_segments.push_back({server_.url(path), std::nullopt, std::nullopt});
        }
        return {track};
    }

    void SetUp() override {
        StreamTest::SetUp();
        stream_testing::serve_bodies(
            server_, bodies_,
            [this](const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> body) {
                const bool stall = req.path == "/s0.ts";
                auto provide = [this, body, stall](std::size_t offset, httplib::DataSink& sink) {
                    while (stall && offset > 0 && stall_first_) {
                        if (server_.http().gate().wait(10ms))
                            return false;
                    }
                    const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - offset);
                    return sink.write(body->data() + offset, n);
                };
                if (stated_) {
                    res.set_content_provider(
                        body->size(), "video/mp2t",
                        [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                            return provide(offset, sink);
                        });
                } else {
                    res.set_chunked_content_provider(
                        "video/mp2t", [provide, body](std::size_t offset, httplib::DataSink& sink) {
                            if (offset >= body->size()) {
                                sink.done();
                                return true;
                            }
                            return provide(offset, sink);
                        });
                }
            });
    }

    std::filesystem::path joining() const { return track_joining_path(work(), 0, "ts"); }

    // Bytes of the piece files (complete or being written) in the work folder.
    std::uint64_t piece_file_bytes() const {
        std::uint64_t sum = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(work(), ec)) {
            const auto ext = e.path().extension();
            if (ext == ".part" || ext == ".tmp")
                sum += e.file_size();
        }
        return sum;
    }

    std::set<std::string> recorded_paths() {
        std::set<std::string> out;
        auto records = store_->segments("t1");
        EXPECT_TRUE(records);
        for (const auto& r : *records) {
            if (r.done)
                out.insert(r.url.substr(r.url.rfind('/')));
        }
        return out;
    }

    std::atomic<bool> stall_first_{false};
    std::atomic<bool> stated_{true};
    stream_testing::Bodies bodies_;
    std::string expected_;
    MediaServer server_;  // last: stops before what it serves goes
};

// The first piece comes last: the later ones are written straight into their
// places (a stated length), or wait in memory and then in their own files
// once the memory bound is reached (no length); either way the joining file
// ends up in order.
TEST_F(StreamTrackFileTest, PiecesFinishingOutOfOrderLandInOrderWithinTheMemoryBound) {
    constexpr int kPieces = 28;
    constexpr std::size_t kSize = 1 << 20;  // 27 MiB wait for the first piece
    for (const bool stated : {true, false}) {
        SCOPED_TRACE(stated ? "stated lengths" : "no stated length");
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        new_token();
        server_.clear_log();
        const auto tracks = serve(kPieces, kSize, stated);
        stall_first_ = true;
        context_.connections = 4;

        std::optional<Status<DownloadError>> done;
        std::jthread runner(
            [&] { done = download_stream(context_, tracks, work(), *system_file_ops(), true); });
        // Every piece but the first is complete.
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] { return context_.progress->parts_done.load() == kPieces - 1; }, 60s));
        const std::uint64_t waiting = (kPieces - 1) * kSize;
        const std::uint64_t in_files = piece_file_bytes();
        if (stated) {
            EXPECT_EQ(in_files, 0u);  // each went straight to its place
        } else {
            // What is not in a file is held in memory: at most the bound,
            // give or take the block each connection was filling.
            EXPECT_GE(in_files + detail::kHeldPieceBytes + 4 * detail::kPieceChunkBytes, waiting);
            EXPECT_GT(in_files, 0u);
        }
        // A piece after the missing first one is recorded only once it is
        // in its own file (and a sync has made that lasting).
        std::size_t part_files = 0;
        for (int i = 1; i < kPieces; ++i)
            part_files += std::filesystem::exists(part_path(work(), 0, i)) ? 1 : 0;
        EXPECT_LE(recorded_paths().size(), part_files);

        stall_first_ = false;
        runner.join();
        ASSERT_TRUE(done && *done) << to_string(done->error());
        EXPECT_EQ(read_file(joining()), expected_);
        EXPECT_EQ(piece_file_bytes(), 0u);
        EXPECT_EQ(recorded_paths().size(), static_cast<std::size_t>(kPieces));
        for (int i = 0; i < kPieces; ++i)
            EXPECT_EQ(server_.hits("/s" + std::to_string(i) + ".ts"), 1) << i;
    }
}

// A stop while later pieces wait for the first: they are kept and recorded,
// and the next run fetches only the first.
TEST_F(StreamTrackFileTest, AStopKeepsTheWaitingPiecesAndTheResumeFetchesOnlyTheRest) {
    constexpr int kPieces = 8;
    for (const bool stated : {true, false}) {
        SCOPED_TRACE(stated ? "stated lengths" : "no stated length");
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        new_token();
        server_.clear_log();
        const auto tracks = serve(kPieces, 100'000, stated);
        stall_first_ = true;
        context_.connections = 3;
        std::optional<Status<DownloadError>> first;
        std::jthread runner(
            [&] { first = download_stream(context_, tracks, work(), *system_file_ops(), true); });
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] { return context_.progress->parts_done.load() == kPieces - 1; }, 60s));
        stop_.request_stop();
        runner.join();
        stall_first_ = false;
        ASSERT_TRUE(first && !*first);
        EXPECT_EQ(first->error(), DownloadError::stopped());
        const auto kept = recorded_paths();
        EXPECT_EQ(kept.size(), static_cast<std::size_t>(kPieces - 1));
        EXPECT_FALSE(kept.contains("/s0.ts"));

        server_.clear_log();
        new_token();
        auto second = download_stream(context_, tracks, work(), *system_file_ops(), true);
        ASSERT_TRUE(second) << to_string(second.error());
        const auto log = server_.log();
        EXPECT_EQ(std::set<std::string>(log.begin(), log.end()), std::set<std::string>{"/s0.ts"});
        EXPECT_EQ(read_file(joining()), expected_);
        EXPECT_EQ(piece_file_bytes(), 0u);
    }
}

// A full disk or short writes on the joining file: the run fails with the
// write error, and the next run completes the same file without fetching a
// recorded piece again.
TEST_F(StreamTrackFileTest, AWriteFailureFailsTheRunAndTheResumeCompletesTheFile) {
    struct Case {
        const char* name;
        bool stated;
        int fail_at;  // the write that fails with ENOSPC
    };
    for (const Case c : {Case{"stated lengths", true, 7}, Case{"no stated length", false, 9},
                         Case{"first write", true, 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        new_token();
        server_.clear_log();
        const auto tracks = serve(10, 300'000, c.stated);
        HookedFileOps files;
        std::atomic<int> writes{0};
        files.on_write = [&](std::span<const char> data,
                             std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
            const int n = writes.fetch_add(1);
            if (n == c.fail_at)
                return Result<std::size_t, std::error_code>(
                    fail(std::make_error_code(std::errc::no_space_on_device)));
            if (n % 2 == 0)  // short writes are only slower
                return Result<std::size_t, std::error_code>(
                    std::max<std::size_t>(1, data.size() / 3));
            return std::nullopt;
        };
        context_.connections = 3;
        auto done = download_stream(context_, tracks, work(), files, true);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(),
                  download_error_from_io(std::make_error_code(std::errc::no_space_on_device)));
        const auto kept = recorded_paths();

        files.on_write = nullptr;
        server_.clear_log();
        new_token();
        auto again = download_stream(context_, tracks, work(), files, true);
        ASSERT_TRUE(again) << to_string(again.error());
        EXPECT_EQ(read_file(joining()), expected_);
        // (A request of the first run may reach the server late: only the
        // pieces it had not finished.)
        const auto log = server_.log();
        const std::set<std::string> fetched(log.begin(), log.end());
        for (const auto& path : fetched)
            EXPECT_FALSE(kept.contains(path)) << path << " fetched again";
        EXPECT_EQ(fetched.size() + kept.size(), 10u);
    }
}

}  // namespace
}  // namespace rurov::download
