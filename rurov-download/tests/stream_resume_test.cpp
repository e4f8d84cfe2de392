// A stream run resumed from what a stopped one kept, against a paced server
// on 127.0.0.1: kept bytes go on only under the key and IV that decrypted
// them, and only after an answer that is the same version of the piece; any
// other answer has the piece start over, so the track always ends as the
// server's bytes.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "runner_paths.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::read_file;

using Key = std::array<std::uint8_t, 16>;
constexpr Key kRightKey = {0x61, 0x0f, 0x42, 0x9c, 0x11, 0xe0, 0x7a, 0x35,
                           0xc8, 0x06, 0x5b, 0xd2, 0x93, 0x2e, 0x44, 0xf1};
constexpr Key kWrongKey = {0x0d, 0x77, 0x3a, 0x58, 0xb6, 0x21, 0x9e, 0xc4,
                           0x05, 0x6f, 0xe2, 0x18, 0x7b, 0xa9, 0x30, 0x5c};

std::string media_bytes(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed * 31 + i % 241 + i / 3001);
    return s;
}

class ResumedPieceTest : public stream_testing::StreamTest {
  protected:
    // How the server answers a request with a Range header.
    enum class Answer {
        same,                // 206 with the rest, the first answer's validators beside it
        rest_as_200,         // 200 with only the rest, no Content-Range, of no stated length
        without_validators,  // 206 with the rest, no ETag or Last-Modified
    };

    void SetUp() override {
        StreamTest::SetUp();
        server_.before = [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = bodies_.find(req.path);
            if (!body)
                return false;
            if (req.path == "/key") {
                res.set_content(*body, "application/octet-stream");
                return true;
            }
            const Answer answer = req.has_header("Range") ? answer_.load() : Answer::same;
            {
                std::lock_guard lock(mutex_);
                if (req.has_header("Range"))
                    if_ranges_.push_back(req.get_header_value("If-Range"));
            }
            if (answer != Answer::without_validators) {
                res.set_header("ETag", "\"v1\"");
                res.set_header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT");
            }
            if (answer == Answer::rest_as_200 && req.ranges.size() == 1) {
                const auto from = static_cast<std::size_t>(req.ranges[0].first);
                res.status = 200;
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [body, from](std::size_t offset, httplib::DataSink& sink) {
                        if (from + offset >= body->size()) {
                            sink.done();
                            return true;
                        }
                        return sink.write(body->data() + from + offset,
                                          std::min<std::size_t>(8 * 1024,
                                                                body->size() - from - offset));
                    });
                return true;
            }
            stream_testing::serve_paced(req, res, body, 8 * 1024, 10ms,
                                        stream_testing::RangeAnswer::partial, sent_);
            return true;
        };
        context_.connections = 2;
    }

    // One track of `count` pieces of `size` bytes as "/s{i}.ts" (`seed`
    // tells their bytes from another version's); AES-128 with kRightKey and
    // an IV of each piece's own when `aes`. The key at "/key" is `served`.
    std::vector<StreamTrack> serve(int count, std::size_t size, bool aes, int seed = 1) {
        StreamTrack track;
        track.extension = "ts";
        plain_.clear();
        for (int i = 0; i < count; ++i) {
            const std::string path = "/s" + std::to_string(i) + ".ts";
            std::string bytes = media_bytes(size, seed + i);
            plain_ += bytes;
            StreamSegment segment{server_.url(path), std::nullopt, std::nullopt};
            if (aes) {
                segment.key = StreamKey{server_.url("/key"), {}};
                segment.key->iv[0] = static_cast<std::uint8_t>(0x40 + i);
                bytes = stream_testing::aes128_cbc_encrypt(bytes, kRightKey, segment.key->iv);
            }
            bodies_.put(path, std::move(bytes));
            track.media_segments.push_back(std::move(segment));
        }
        return {track};
    }
    void serve_key(const Key& key) {
        bodies_.put("/key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
    }

    // One run on a fresh token and log, stopped once `reached` holds (never
    // stopped without one).
    Status<DownloadError> run(const std::vector<StreamTrack>& tracks,
                              const std::function<bool()>& reached = nullptr) {
        new_token();
        server_.clear_log();
        {
            std::lock_guard lock(mutex_);
            if_ranges_.clear();
        }
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner([&] {
                result = download_stream(context_, tracks, work(), *system_file_ops(), true);
            });
            if (reached) {
                EXPECT_TRUE(rurov::testing::wait_for(reached, 20s));
                stop_.request_stop();
            }
        }
        // What the stop left on its way is sent before the next run counts.
        EXPECT_TRUE(stream_testing::wait_until_quiet(*sent_));
        return *result;
    }

    // Stops the run once `bytes` of its pieces have arrived, none whole.
    void stop_half_way(const std::vector<StreamTrack>& tracks, std::uint64_t bytes) {
        auto stopped = run(tracks, [&] {
            return context_.progress->bytes_done.load() >= bytes &&
                   context_.progress->parts_done.load() == 0;
        });
        ASSERT_FALSE(stopped);
        ASSERT_EQ(stopped.error(), DownloadError::stopped());
        ASSERT_GT(kept(), 0u) << "the stop kept no beginning";
    }

    // The bytes the records keep of pieces not done.
    std::uint64_t kept() {
        std::uint64_t sum = 0;
        for (const auto& r : store_->segments("t1").value_or(std::vector<core::SegmentRecord>{}))
            sum += r.done ? 0 : r.bytes_done;
        return sum;
    }

    std::filesystem::path joining() const { return track_joining_path(work(), 0, "ts"); }

    std::vector<std::string> if_ranges() {
        std::lock_guard lock(mutex_);
        return if_ranges_;
    }

    std::string plain_;
    std::atomic<Answer> answer_{Answer::same};
    std::mutex mutex_;
    std::vector<std::string> if_ranges_;  // of each request with a Range header
    stream_testing::Bodies bodies_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    stream_testing::MediaServer server_;  // last: stops before what it serves goes
};

// The right key, stopped half-way; a run that is served another 16-byte key,
// stopped half-way; the right key again: the track is the server's bytes.
// Kept plaintext is only ever continued under the key and IV that made it.
TEST_F(ResumedPieceTest, AKeyThatChangedBetweenRunsKeepsNoWrongByte) {
    const auto tracks = serve(4, 300 * 1024 + 5, true);
    serve_key(kRightKey);
    ASSERT_NO_FATAL_FAILURE(stop_half_way(tracks, 300 * 1024));

    serve_key(kWrongKey);
    auto stopped = run(tracks, [&] { return sent_->load() >= 240 * 1024; });
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error(), DownloadError::stopped());

    serve_key(kRightKey);
    auto done = run(tracks);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
}

// A piece whose bytes do not decrypt (its padding is wrong) keeps nothing:
// no record of a beginning, so the next run asks for it whole.
TEST_F(ResumedPieceTest, APieceThatDoesNotDecryptKeepsNothing) {
    context_.connections = 1;
    const auto tracks = serve(1, 2 * 1024 * 1024 + 9, true);
    serve_key(kWrongKey);
    auto failed = run(tracks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              DownloadError::incomplete("сегмент не расшифровывается ключом AES-128"));
    EXPECT_EQ(kept(), 0u) << "a beginning that did not decrypt is still recorded";

    serve_key(kRightKey);
    auto done = run(tracks);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(server_.hits("/s0.ts"), 1);
    for (const auto& range : server_.range_log())
        EXPECT_EQ(range, "") << "a part of the piece was asked for";
    EXPECT_TRUE(read_file(joining()) == plain_);
}

// Stopped half-way, then every request for the rest of a piece carries
// If-Range with the validator the first answer gave, and an answer that is
// not the rest of that same version has the piece start over: a 200 with
// only the rest (no Content-Range, no length), and a 206 that drops the
// validators while the bytes changed.
TEST_F(ResumedPieceTest, AnAnswerThatIsNotTheRestOfTheKeptVersionStartsThePieceOver) {
    for (const Answer answer : {Answer::same, Answer::rest_as_200, Answer::without_validators}) {
        SCOPED_TRACE(static_cast<int>(answer));
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        answer_ = Answer::same;
        auto tracks = serve(2, 400 * 1024, false);
        ASSERT_NO_FATAL_FAILURE(stop_half_way(tracks, 200 * 1024));

        answer_ = answer;
        if (answer == Answer::without_validators)
            tracks = serve(2, 400 * 1024, false, 7);  // the same lengths, other bytes
        auto done = run(tracks);
        ASSERT_TRUE(done) << to_string(done.error());
        EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
        const auto conditions = if_ranges();
        ASSERT_FALSE(conditions.empty()) << "no kept beginning was asked to go on";
        for (const auto& c : conditions)
            EXPECT_EQ(c, "\"v1\"");
        if (answer == Answer::same) {
            EXPECT_EQ(server_.log().size(), 2u) << "a piece was asked for twice";
        }
    }
}

}  // namespace
}  // namespace rurov::download
