// The piece fetch with its heads checked, at the sizes around the head it
// reads: an answer that is no media, whatever its length, is dropped whole
// and the piece fetched again; short media pieces pass at once; the bytes
// that reach the joining file are the media's alone, progress included.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "piece_check.hpp"
#include "runner_paths.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::read_file;

const std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kIv = {};

// `size` bytes in MPEG-TS packets (the last one cut), each piece its own.
std::string ts_piece(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = i % 188 == 0 ? '\x47' : static_cast<char>((i * 31 + seed) & 0xFF);
    return out;
}

// A page of exactly `size` bytes.
std::string page(std::size_t size) {
    std::string out = "<html><body>Access denied";
    out.resize(size, ' ');
    return out.substr(0, size);
}

class PieceHeadFetchTest : public stream_testing::StreamTest {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        server_.before = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (req.path != faulty_ || answered_ > 0)
                return false;
            ++answered_;
            res.status = 200;
            res.set_content(answer_, "text/html");
            return true;
        };
    }

    // The next request for `path` gets `answer` in its place.
    void answer_once(const std::string& path, std::string answer) {
        std::lock_guard lock(mutex_);
        faulty_ = path;
        answer_ = std::move(answer);
        answered_ = 0;
    }

    // A track of `bodies`, served as "/{name}{i}.ts" (encrypted when `key`).
    StreamTrack serve(const std::string& name, const std::vector<std::string>& bodies,
                      bool key = false) {
        StreamTrack track;
        track.extension = "ts";
        server_.put("/" + name + ".key", std::string(kKey.begin(), kKey.end()));
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const std::string path = "/" + name + std::to_string(i) + ".ts";
            server_.put(path,
                        key ? stream_testing::aes128_cbc_encrypt(bodies[i], kKey, kIv) : bodies[i]);
            StreamSegment segment{server_.url(path), std::nullopt, std::nullopt};
            if (key)
                segment.key = StreamKey{server_.url("/" + name + ".key"), kIv};
            track.media_segments.push_back(std::move(segment));
        }
        return track;
    }

    Status<DownloadError> run(const std::vector<StreamTrack>& tracks) {
        return download_stream(context_, tracks, work(), *system_file_ops(), true,
                               PieceCheck::media);
    }

    stream_testing::MediaServer server_;
    std::mutex mutex_;
    std::string faulty_;
    std::string answer_;
    int answered_ = 0;
};

TEST_F(PieceHeadFetchTest, AnAnswerThatIsNoMediaIsDroppedWholeAtEverySize) {
    const std::size_t head = detail::kPieceHeadBytes;
    for (const bool encrypted : {false, true}) {
        for (const std::size_t size :
             {std::size_t{1}, head - 1, head, head + 1, std::size_t{300'000}}) {
            SCOPED_TRACE((encrypted ? "encrypted, a page of " : "a page of ") +
                         std::to_string(size));
            const std::string name = (encrypted ? "e" : "c") + std::to_string(size) + "-";
            const std::vector<std::string> bodies = {ts_piece(3000, 1), ts_piece(70'000, 2),
                                                     ts_piece(188, 3)};
            const auto track = serve(name, bodies, encrypted);
            answer_once("/" + name + "1.ts", page(size));
            new_token();
            ASSERT_TRUE(store_->replace_segments("t1", {}));
            std::filesystem::remove_all(work());
            auto done = run({track});
            ASSERT_TRUE(done) << to_string(done.error());
            EXPECT_EQ(server_.hits("/" + name + "1.ts"), 2);
            EXPECT_TRUE(read_file(track_joining_path(work(), 0, "ts")) ==
                        bodies[0] + bodies[1] + bodies[2])
                << "the joining file is not the pieces' media";
            EXPECT_EQ(context_.progress->bytes_done.load(), 3000u + 70'000 + 188);
        }
    }
}

// Pieces shorter than the head (one MPEG-TS packet, two ADTS frames behind a
// tag) are judged at their end and pass at the first fetch.
TEST_F(PieceHeadFetchTest, ShortMediaPiecesPassAtOnce) {
    std::string adts(60, '\x21');
    adts[0] = '\xFF';
    adts[1] = '\xF1';
    adts[2] = '\x50';
    adts[3] = '\x80';
    adts[4] = static_cast<char>(30 >> 3);
    adts[5] = static_cast<char>(((30 & 0x07) << 5) | 0x1F);
    adts[6] = '\xFC';
    adts.replace(30, 7, adts.substr(0, 7));
    const std::vector<std::string> bodies = {ts_piece(188, 4),
                                             stream_testing::id3_tag("PRIV", 40) + adts};
    const auto track = serve("short", bodies);
    auto done = run({track});
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(server_.hits("/short0.ts"), 1);
    EXPECT_EQ(server_.hits("/short1.ts"), 1);
    EXPECT_TRUE(read_file(track_joining_path(work(), 0, "ts")) == bodies[0] + bodies[1]);
}

}  // namespace
}  // namespace rurov::download
