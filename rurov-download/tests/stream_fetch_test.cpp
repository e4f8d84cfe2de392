// One piece fetch and the piece download of a run, against a local server:
// ranges, statuses, keys, decryption, DRM marks, byte counting, retries,
// resume and the stop.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <thread>

#include "runner_paths.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using stream_testing::read_file;
using stream_testing::write_file;

// Sixteen bytes, the size AES-128 takes. The tests serve this key in raw form through key_text()
// and encrypt with it by default, so both sides agree unless a test passes another key on purpose.
const std::array<std::uint8_t, 16> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// Every StreamKey built here names this IV, because encrypt() uses no other. A segment with a
// different IV would come out with a damaged first block.
const std::array<std::uint8_t, 16> kIv = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// The key body is the raw bytes, not hex text. The explicit size keeps the length at 16 whatever
// the bytes are, even if one of them were zero.
std::string key_text() {
    return std::string(reinterpret_cast<const char*>(kKey.data()), kKey.size());
}

std::string encrypt(std::string_view plain, const std::array<std::uint8_t, 16>& key = kKey) {
    return stream_testing::aes128_cbc_encrypt(plain, key, kIv);
}

// The text repeats after 23 bytes, a length that divides none of the round offsets used below, so
// data cut at a wrong place does not match. For example, byte 1000 of pattern(10'000) is 'a' +
// 1000 % 23 = 'a' + 11 = 'l'. Late seeds go past 127, so compare the result as bytes, not as text.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class StreamFetchTest : public stream_testing::StreamTest {
  protected:
    // One track holding `segment` (the init segment when `init`).
    StreamPiece piece_for(StreamSegment segment, bool init = false) {
        // The returned piece points into track_, so this reset makes a piece from an earlier call
        // unusable. Fetch a piece before asking for the next one. Without the reset,
        // media_segments[0] would still be the segment of the earlier call.
        track_ = StreamTrack{};
        if (init) {
            track_.init_segment = std::move(segment);
        } else {
            track_.media_segments.push_back(std::move(segment));
        }
        track_.extension = "ts";
        std::filesystem::create_directories(work());
        StreamPiece p;
        // Always track 0, piece 0: a second fetch in the same test writes to the same path as the
        // first.
        p.path = part_path(work(), 0, 0);
        p.track = &track_;
        p.segment = init ? &*track_.init_segment : &track_.media_segments[0];
        p.is_init = init;
        return p;
    }

    // The key cache, the progress counters and the stop state carry over from one call to the next
    // within a test. Expected counts therefore include what earlier fetches left behind.
    Result<std::uint64_t, DownloadError> fetch(const StreamPiece& piece) {
        return fetch_segment(context_, piece, keys_);
    }
    std::uint64_t counted() const { return context_.progress->bytes_done.load(); }

    MediaServer server_;
    StreamTrack track_;
    KeyCache keys_;
};

TEST_F(StreamFetchTest, WholeSegmentWithoutRangeHeader) {
    server_.put("/s.ts", pattern(3000));
    const auto piece = piece_for({server_.url("/s.ts"), std::nullopt, std::nullopt});
    auto n = fetch(piece);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, 3000u);
    EXPECT_EQ(read_file(piece.path), pattern(3000));
    // One entry means one request, and the empty string means that it carried no Range header.
    EXPECT_EQ(server_.range_log(), std::vector<std::string>{""});
    EXPECT_EQ(counted(), 3000u);
    // The temporary file shares the piece's numbering, track 0 and index 0 in six digits, and must
    // be gone once the piece is in place.
    EXPECT_FALSE(std::filesystem::exists(work() / "0-000000.tmp"));
}

TEST_F(StreamFetchTest, ByteRangesAreCutToTheirLength) {
    const std::string body = pattern(10'000);
    server_.put("/all.ts", body);

    // A 206 for bytes 1000..1499.
    auto piece = piece_for({server_.url("/all.ts"), StreamByteRange{1000, 500}, std::nullopt});
    auto n = fetch(piece);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, 500u);
    EXPECT_EQ(read_file(piece.path), body.substr(1000, 500));
    // The end of an HTTP range is inclusive: 1000 + 500 - 1 = 1499.
    EXPECT_EQ(server_.range_log().back(), "bytes=1000-1499");

    // A whole-file 200 for a range at offset 0 is cut at the range's length.
    server_.ignore_range = true;
    piece = piece_for({server_.url("/all.ts"), StreamByteRange{0, 500}, std::nullopt});
    n = fetch(piece);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, 500u);
    EXPECT_EQ(read_file(piece.path), body.substr(0, 500));

    // ... but refused for any other offset, before anything is written.
    std::filesystem::remove(piece.path);
    piece = piece_for({server_.url("/all.ts"), StreamByteRange{500, 500}, std::nullopt});
    n = fetch(piece);
    ASSERT_FALSE(n);
    EXPECT_EQ(to_string(n.error()),
              "Файл скачан не полностью: сервер не поддерживает загрузку частей файла (Range)");
    // All three fetches share one path, so the file of the second had to be removed first, or this
    // check would find that one.
    EXPECT_FALSE(std::filesystem::exists(piece.path));
}

TEST_F(StreamFetchTest, ShortAndEmptyBodiesFailAndGiveTheirBytesBack) {
    server_.put("/short.ts", pattern(400));
    server_.put("/empty.ts", "");
    context_.progress->bytes_done = 50;  // other pieces' bytes stay

    auto piece = piece_for({server_.url("/short.ts"), StreamByteRange{0, 500}, std::nullopt});
    auto n = fetch(piece);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), DownloadError::network("часть получена не полностью (400 из 500 байт)"));
    // The counter went from 50 to 450 while the body came in, then back by the 400 bytes of this
    // piece alone. Starting from 50 tells this apart from a reset to zero.
    EXPECT_EQ(counted(), 50u);

    piece = piece_for({server_.url("/empty.ts"), std::nullopt, std::nullopt});
    n = fetch(piece);
    ASSERT_FALSE(n);
    // With no range there is no expected length to compare with, so an empty body needs its own
    // check. Otherwise it would pass as a finished piece of zero bytes.
    EXPECT_EQ(n.error(), DownloadError::network("сервер прислал пустую часть"));

    // A zero-length range can never be filled: refused without a request.
    server_.put("/any.ts", pattern(100));
    piece = piece_for({server_.url("/any.ts"), StreamByteRange{7, 0}, std::nullopt});
    n = fetch(piece);
    ASSERT_FALSE(n);
    // Offset 7 with length 0 would end at byte 7 + 0 - 1 = 6, before its own start, so no valid
    // Range header exists for it.
    EXPECT_EQ(server_.hits("/any.ts"), 0);
    EXPECT_EQ(n.error().kind(), DownloadErrorKind::other);
    EXPECT_EQ(counted(), 50u);
}

TEST_F(StreamFetchTest, StatusesOfPiecesAndKeys) {
    struct Case {
        int status;
        DownloadError expected;
    };
    // 403 and 410 turn into an expired link, while the others keep their status. 304 is here
    // because it is no error code in HTTP, yet it brings no body and so must fail the piece too.
    const std::vector<Case> cases = {
        {403, DownloadError::link_expired(403)}, {410, DownloadError::link_expired(410)},
        {404, DownloadError::http_status(404)},  {304, DownloadError::http_status(304)},
        {503, DownloadError::http_status(503)},
    };
    // Atomic because the test thread sets it while the server's own threads read it.
    std::atomic<int> status{0};
    // Returning true means that the response is already made, so neither path has to be put on the
    // server. The same status answers the piece and the key.
    server_.before = [&](const httplib::Request&, httplib::Response& res) {
        res.status = status.load();
        return true;
    };
    for (const auto& c : cases) {
        status = c.status;
        auto n = fetch(piece_for({server_.url("/x.ts"), std::nullopt, std::nullopt}));
        ASSERT_FALSE(n);
        // A piece's error status names the piece; an expired link is
        // analysed again, whichever piece met it.
        DownloadError piece_error = c.expected;
        if (piece_error.kind() == DownloadErrorKind::http_status)
            piece_error = std::move(piece_error).at("видео: часть 1 из 1");
        EXPECT_EQ(n.error(), piece_error) << c.status;
        // The same for the key of an encrypted piece.
        n = fetch(
            piece_for({server_.url("/x.ts"), std::nullopt, StreamKey{server_.url("/k.key"), kIv}}));
        ASSERT_FALSE(n);
        // For the plain HTTP statuses the error carries no piece name, which shows that it came
        // from the key request and not from the piece itself.
        EXPECT_EQ(n.error(), c.expected) << "key " << c.status;
    }
    // Five failed key requests must leave nothing in the cache, or a later piece would use a key
    // that never arrived.
    EXPECT_TRUE(keys_.empty());
}

TEST_F(StreamFetchTest, EncryptedPieceIsDecryptedAndItsPaddingTakenBack) {
    // 1,008 bytes encrypt to 1,024: a whole block of padding.
    const std::string plain = pattern(1008);
    server_.put("/e.ts", encrypt(plain));
    server_.put("/k.key", key_text());
    const auto piece =
        piece_for({server_.url("/e.ts"), std::nullopt, StreamKey{server_.url("/k.key"), kIv}});
    auto n = fetch(piece);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, 1008u);
    EXPECT_EQ(read_file(piece.path), plain);
    // 1,024 bytes came over the network, but the 16 bytes of padding are taken off again, so the
    // counter equals the size of the file on disk.
    EXPECT_EQ(counted(), 1008u);
    EXPECT_EQ(keys_.size(), 1u);

    // The cached key is not asked for again.
    ASSERT_TRUE(fetch(piece));
    EXPECT_EQ(server_.hits("/k.key"), 1);
}

TEST_F(StreamFetchTest, UndecryptableBodiesAndBadKeys) {
    server_.put("/odd.ts", pattern(1000));  // not whole blocks
    server_.put("/k.key", key_text());
    auto n = fetch(
        piece_for({server_.url("/odd.ts"), std::nullopt, StreamKey{server_.url("/k.key"), kIv}}));
    ASSERT_FALSE(n);
    EXPECT_EQ(to_string(n.error()),
              "Файл скачан не полностью: сегмент не расшифровывается ключом AES-128");
    // Unlike a short body, this one arrived complete, so its bytes are not given back. The 16
    // bytes of the key are not part of the count either.
    EXPECT_EQ(counted(), 1000u);  // downloaded bytes stay counted

    // A wrong key.
    std::array<std::uint8_t, 16> other = kKey;
    // Flips the whole first byte, 0x10 to 0xEF. The 4,096 bytes below encrypt to 4,112, which is
    // whole blocks, so the length gives no hint and only the padding at the end can show that the
    // key is wrong. Key, IV and text are fixed, so the outcome is the same on each run.
    other[0] ^= 0xFF;
    server_.put("/wrong.ts", encrypt(pattern(4096), other));
    n = fetch(
        piece_for({server_.url("/wrong.ts"), std::nullopt, StreamKey{server_.url("/k.key"), kIv}}));
    ASSERT_FALSE(n);
    EXPECT_EQ(to_string(n.error()),
              "Файл скачан не полностью: сегмент не расшифровывается ключом AES-128");

    // A 32-byte key is refused and not kept; the next piece asks again.
    server_.put("/long.key", key_text() + key_text());
    const auto piece =
        piece_for({server_.url("/odd.ts"), std::nullopt, StreamKey{server_.url("/long.key"), kIv}});
    // The hit count has to grow with i: a refused key that was cached would leave it at 1 on the
    // second pass.
    for (int i = 1; i <= 2; ++i) {
        n = fetch(piece);
        ASSERT_FALSE(n);
        EXPECT_EQ(to_string(n.error()),
                  "Файл скачан не полностью: ключ шифрования должен быть 16 байт, получено 32");
        EXPECT_EQ(server_.hits("/long.key"), i);
    }
    EXPECT_FALSE(keys_.contains(server_.url("/long.key")));

    // A huge key body is not read to its end.
    server_.put("/huge.key", std::string(8 * 1024 * 1024, 'k'));
    n = fetch(piece_for(
        {server_.url("/odd.ts"), std::nullopt, StreamKey{server_.url("/huge.key"), kIv}}));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), DownloadErrorKind::incomplete);
    // Only the start of the message is compared, because the number after it depends on where
    // reading stopped.
    EXPECT_TRUE(to_string(n.error()).starts_with(
        "Файл скачан не полностью: ключ шифрования должен быть 16 байт, получено "));
}

TEST_F(StreamFetchTest, InitSectionWithDrmMarkIsRefused) {
    std::string init = pattern(5000);
    init.replace(3001, 4, "pssh");  // anywhere, not only where a box starts
    server_.put("/init.mp4", init);
    auto piece = piece_for({server_.url("/init.mp4"), std::nullopt, std::nullopt}, true);
    auto n = fetch(piece);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), DownloadError::drm(core::DrmSystem::unknown));
    EXPECT_EQ(to_string(n.error()), "Видео защищено DRM - скачивание невозможно");
    EXPECT_FALSE(std::filesystem::exists(piece.path));
    EXPECT_FALSE(std::filesystem::exists(work() / "0-000000.tmp"));

    // The same bytes in a media segment are just data.
    piece = piece_for({server_.url("/init.mp4"), std::nullopt, std::nullopt}, false);
    ASSERT_TRUE(fetch(piece));
}

TEST_F(StreamFetchTest, StopDuringTheBodyGivesItsBytesBackAndKeepsTheTemporaryFile) {
    server_.put("/slow.ts", pattern(64 * 1024));
    // Sends a first part, then holds the rest until the server goes.
    server_.before = [&](const httplib::Request&, httplib::Response& res) {
        // The full 64 KiB are announced up front, so the client keeps waiting for the rest after
        // the first 1,000 bytes. The provider is called again with offset 1000 and blocks there.
        res.set_content_provider(64 * 1024, "video/mp2t",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         const std::string part = pattern(1000);
                                         sink.write(part.data(), part.size());
                                         return true;
                                     }
                                     // This limit is longer than the 20 seconds the test waits
                                     // below. A shorter one could break the connection first and
                                     // give a network error in place of the stop.
                                     server_.http().gate().wait(std::chrono::seconds(30));
                                     return false;
                                 });
        return true;
    };
    const auto piece = piece_for({server_.url("/slow.ts"), std::nullopt, std::nullopt});
    // Written by the runner thread and read only after join(), so it needs no lock. The optional
    // tells "never finished" from "finished with an error".
    std::optional<Result<std::uint64_t, DownloadError>> result;
    std::jthread runner([&] { result = fetch(piece); });
    // The stop has to land in the middle of the body; asked for earlier, it could end the fetch
    // before any byte was written.
    ASSERT_TRUE(rurov::testing::wait_for([&] { return counted() >= 1000; }, 20s));
    stop_.request_stop();
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), DownloadError::stopped());
    EXPECT_EQ(counted(), 0u);
    EXPECT_EQ(read_file(work() / "0-000000.tmp"), pattern(1000));
    EXPECT_FALSE(std::filesystem::exists(piece.path));
}

TEST_F(StreamFetchTest, AnEarlierPieceFileIsReplaced) {
    server_.put("/s.ts", pattern(100, 'x'));
    const auto piece = piece_for({server_.url("/s.ts"), std::nullopt, std::nullopt});
    write_file(piece.path, "old piece of another run");
    ASSERT_TRUE(fetch(piece));
    EXPECT_EQ(read_file(piece.path), pattern(100, 'x'));
}

// A track of `n` segments served as "/{prefix}{i}.ts".
StreamTrack serve_track(MediaServer& server, const std::string& prefix, int n, std::size_t size,
                        const std::optional<std::string>& key_url = std::nullopt) {
    StreamTrack track;
    track.extension = "ts";
    for (int i = 0; i < n; ++i) {
        const std::string path = "/" + prefix + std::to_string(i) + ".ts";
        // The first letter changes with i, so a piece saved under a neighbour's number is noticed.
        // The letters repeat after 20 pieces.
        const std::string plain = pattern(size, static_cast<char>('a' + i % 20));
        server.put(path, key_url ? encrypt(plain) : plain);
        StreamSegment s{server.url(path), std::nullopt, std::nullopt};
        // Only the URL is stored in the segments. The test itself must put the key on the server.
        if (key_url)
            s.key = StreamKey{*key_url, kIv};
        track.media_segments.push_back(std::move(s));
    }
    return track;
}

TEST_F(StreamFetchTest, RunFetchesEveryPieceOnceAndTheKeyOnce) {
    server_.put("/k.key", key_text());
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 20, 2000, server_.url("/k.key")),
                                       serve_track(server_, "a", 7, 500)};
    context_.connections = 6;
    auto done = download_stream(context_, tracks, work());
    ASSERT_TRUE(done) << to_string(done.error());
    // Six connections work on 20 pieces that share one key URL, so several may need the key at the
    // same moment, yet it is requested once.
    EXPECT_EQ(server_.hits("/k.key"), 1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(read_file(part_path(work(), 0, i)),
                  pattern(2000, static_cast<char>('a' + i % 20)));
    }
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(server_.hits("/a" + std::to_string(i) + ".ts"), 1);
    EXPECT_EQ(context_.progress->parts_total.load(), 27u);
    EXPECT_EQ(context_.progress->parts_done.load(), 27u);
    // Sizes after decryption: 40,000 + 3,500 = 43,500. Each 2,000-byte piece is 125 full blocks
    // and travels as 2,016 bytes, but the padding does not count.
    EXPECT_EQ(context_.progress->bytes_done.load(), 20u * 2000 + 7 * 500);
    // All bits set stands for an unknown total: these segments have no byte ranges, so their sizes
    // are not known in advance.
    EXPECT_EQ(context_.progress->bytes_total.load(), ~std::uint64_t{0});

    auto records = store_->segments("t1");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 27u);
    for (const auto& r : *records) {
        EXPECT_TRUE(r.done) << r.idx;
        // Records of both tracks share one index space, in which the second track starts at
        // 1,000,000. Smaller indexes belong to the first track.
        EXPECT_EQ(r.bytes_done, r.idx < 1'000'000 ? 2000u : 500u);
    }

    // A second run finds every piece present and fetches nothing.
    server_.clear_log();
    new_token();
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    EXPECT_TRUE(server_.log().empty());
    // Pieces found on disk count as done, so the second run also ends at 27 pieces and 43,500
    // bytes, not at zero and not at double.
    EXPECT_EQ(context_.progress->parts_done.load(), 27u);
    EXPECT_EQ(context_.progress->bytes_done.load(), 20u * 2000 + 7 * 500);
}

TEST_F(StreamFetchTest, OneConnectionFetchesInOrder) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 3, 100),
                                       serve_track(server_, "a", 6, 100)};
    context_.connections = 1;
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    // The order fits a spread of both tracks over the run, with piece i of n placed at (2i + 1) /
    // 2n. So v1 at 3/6 comes after a2 at 5/12 and before a3 at 7/12. One connection makes the log
    // order exact.
    const std::vector<std::string> expected = {"/a0.ts", "/v0.ts", "/a1.ts", "/a2.ts", "/v1.ts",
                                               "/a3.ts", "/a4.ts", "/v2.ts", "/a5.ts"};
    EXPECT_EQ(server_.log(), expected);
}

TEST_F(StreamFetchTest, RetriesNetworkAndServerErrorsOnly) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 2, 100)};
    std::atomic<int> failures{0};
    std::atomic<int> status{503};
    server_.before = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/v1.ts")
            return false;
        if (failures.load() == 0)
            return false;
        --failures;
        res.status = status.load();
        return true;
    };

    // Five 503s, then the piece comes: six fetches in all.
    failures = 5;
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    EXPECT_EQ(server_.hits("/v1.ts"), 6);

    // Six 503s: the last one is the run's failure.
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    server_.clear_log();
    new_token();
    // One first fetch and five repeats use up the six failures exactly, so the good answer that
    // would follow is never reached.
    failures = 6;
    auto done = download_stream(context_, tracks, work());
    ASSERT_FALSE(done);
    EXPECT_EQ(to_string(done.error()), "видео: часть 2 из 2: сервер ответил ошибкой HTTP 503");
    EXPECT_EQ(server_.hits("/v1.ts"), 6);

    // A 404 is not fetched again, and it ends the run: the other piece,
    // fetched at the same time, may or may not have come in by then.
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    server_.clear_log();
    new_token();
    // More failures than any run here uses up, so a repeated fetch would meet 404 again and show
    // in the hit count.
    failures = 100;
    status = 404;
    done = download_stream(context_, tracks, work());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DownloadError::http_status(404).at("видео: часть 2 из 2"));
    EXPECT_EQ(server_.hits("/v1.ts"), 1);
    EXPECT_LE(context_.progress->parts_done.load(), 1u);
}

TEST_F(StreamFetchTest, TheDecisiveFailureOfARun) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 4, 100)};
    // The first piece that fails for good ends the run: nothing after it is
    // asked for, whatever else would have failed.
    server_.before = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1.ts")
            res.status = 404;
        else if (req.path == "/v2.ts")
            res.status = 403;
        else
            return false;
        return true;
    };
    // With a second connection /v2.ts could already be under way when /v1.ts fails, and its 403
    // could compete for the result.
    context_.connections = 1;
    auto done = download_stream(context_, tracks, work());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DownloadError::http_status(404).at("видео: часть 2 из 4"));
    EXPECT_EQ(context_.progress->parts_done.load(), 1u);
    EXPECT_EQ(server_.hits("/v2.ts"), 0);
    EXPECT_EQ(server_.hits("/v3.ts"), 0);
}

TEST_F(StreamFetchTest, ResumeUsesRecordsFilesAndJoinedTracks) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 5, 100),
                                       serve_track(server_, "a", 3, 50)};
    ASSERT_TRUE(download_stream(context_, tracks, work()));

    // Piece 1 is gone, piece 2 is shorter than recorded, piece 3 longer;
    // track 1 was joined already.
    std::filesystem::remove(part_path(work(), 0, 1));
    // Five bytes against the 100 recorded. A file counts as finished only when its size equals the
    // record, so 101 bytes in the next piece are refused as well.
    write_file(part_path(work(), 0, 2), "short");
    write_file(part_path(work(), 0, 3), pattern(101));
    // The finished track file stands in for its pieces: they are deleted below and still must not
    // be fetched again.
    write_file(track_path(work(), 1, "ts"), "joined");
    for (int i = 0; i < 3; ++i)
        std::filesystem::remove(part_path(work(), 1, i));

    server_.clear_log();
    new_token();
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    const auto log = server_.log();
    // Compared as a set because parallel fetches may arrive in any order. The size check after it
    // rules out a piece being fetched twice.
    EXPECT_EQ(std::set<std::string>(log.begin(), log.end()),
              (std::set<std::string>{"/v1.ts", "/v2.ts", "/v3.ts"}));
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(read_file(part_path(work(), 0, 2)), pattern(100, 'c'));
    EXPECT_EQ(read_file(track_path(work(), 1, "ts")), "joined");
}

TEST_F(StreamFetchTest, ChangedPiecesStartAfresh) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 3, 100)};
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    // Both leftovers were built from the old list of pieces. If they stayed, the new run could
    // take the track for joined and miss its fourth segment.
    write_file(track_path(work(), 0, "ts"), "old track");
    write_file(track_joining_path(work(), 0, "ts"), "old joining");

    // The playlist now has a fourth segment: other records, a fresh start.
    tracks = {serve_track(server_, "v", 4, 100)};
    server_.clear_log();
    new_token();
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    // The first three segments are unchanged and on disk, yet they are fetched again: a changed
    // list discards the old run as a whole.
    EXPECT_EQ(server_.log().size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(track_path(work(), 0, "ts")));
    EXPECT_FALSE(std::filesystem::exists(track_joining_path(work(), 0, "ts")));
}

TEST_F(StreamFetchTest, InterruptedJoinIsCutBackToTheAppendedPieces) {
    // Pieces of 100, 200, 300, 400 and 500 bytes.
    StreamTrack track;
    track.extension = "ts";
    for (int i = 0; i < 5; ++i) {
        const std::string path = "/j" + std::to_string(i) + ".ts";
        server_.put(path, pattern(100 * (i + 1), static_cast<char>('a' + i)));
        track.media_segments.push_back({server_.url(path), std::nullopt, std::nullopt});
    }
    const std::vector<StreamTrack> tracks = {track};

    struct Case {
        std::optional<std::size_t> joining_size;
        std::optional<std::uint64_t> cut_to;  // none: removed (or never there)
        std::set<std::string> fetched;
    };
    // Pieces end at 100, 300, 600, 1,000 and 1,500 bytes. A file of 450 stopped inside the third
    // piece, so it is cut to 300 and still covers the two deleted ones. A file of 250 holds only
    // the first in full, and the second is lost, so the join starts over and both are fetched.
    // With no file at all the same two are missing.
    const std::vector<Case> cases = {
        {450, 300, {}},
        {250, std::nullopt, {"/j0.ts", "/j1.ts"}},
        {std::nullopt, std::nullopt, {"/j0.ts", "/j1.ts"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        new_token();
        ASSERT_TRUE(download_stream(context_, tracks, work()));
        // Pieces 0 and 1 were appended and deleted when the join stopped.
        std::filesystem::remove(part_path(work(), 0, 0));
        std::filesystem::remove(part_path(work(), 0, 1));
        const auto joining = track_joining_path(work(), 0, "ts");
        // A joining file kept from the case before would spoil the case that expects none.
        std::filesystem::remove(joining);
        if (c.joining_size)
            write_file(joining, pattern(*c.joining_size, 'J'));

        server_.clear_log();
        new_token();
        ASSERT_TRUE(download_stream(context_, tracks, work()));
        const auto log = server_.log();
        EXPECT_EQ(std::set<std::string>(log.begin(), log.end()), c.fetched);
        if (c.cut_to) {
            EXPECT_EQ(std::filesystem::file_size(joining), *c.cut_to);
            EXPECT_EQ(context_.progress->parts_done.load(), 5u);
            // 100 + 200 + 300 + 400 + 500: the bytes already in the joining file count along with
            // the pieces still on disk.
            EXPECT_EQ(context_.progress->bytes_done.load(), 1500u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(joining));
        }
    }
}

TEST_F(StreamFetchTest, RangedTracksKnowTheirTotal) {
    server_.put("/all.ts", pattern(3000));
    StreamTrack track;
    track.extension = "ts";
    for (int i = 0; i < 3; ++i)
        track.media_segments.push_back(
            {server_.url("/all.ts"), StreamByteRange{i * 1000u, 1000}, std::nullopt});
    const std::vector<StreamTrack> tracks = {track};
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    // Every segment has a range, so the total is the sum of their lengths, 3 * 1,000, and is known
    // without asking the server.
    EXPECT_EQ(context_.progress->bytes_total.load(), 3000u);
    EXPECT_EQ(read_file(part_path(work(), 0, 2)), pattern(3000).substr(2000));

    // Without any piece the run has nothing to do.
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    new_token();
    // One track without segments, not an empty list of tracks. Its total is a known 0, not the
    // all-bits value for unknown.
    const std::vector<StreamTrack> empty(1);
    ASSERT_TRUE(download_stream(context_, empty, work()));
    EXPECT_EQ(context_.progress->parts_total.load(), 0u);
    EXPECT_EQ(context_.progress->bytes_total.load(), 0u);
}

TEST_F(StreamFetchTest, StopEndsTheRunAndKeepsFinishedPieces) {
    std::vector<StreamTrack> tracks = {serve_track(server_, "v", 10, 100)};
    // Pieces from the fourth on are held until the server goes.
    server_.hold([](const std::string& path) { return path >= "/v3.ts"; });
    context_.connections = 2;
    std::optional<Status<DownloadError>> result;
    std::jthread runner([&] { result = download_stream(context_, tracks, work()); });
    // Once three pieces are done, the remaining ones are held by the server, so the run cannot
    // finish before the stop is asked for.
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return context_.progress->parts_done.load() >= 3; }, 20s));
    stop_.request_stop();
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), DownloadError::stopped());
    // Three finished pieces of 100 bytes. The held ones add nothing to the count.
    EXPECT_EQ(context_.progress->bytes_done.load(), 300u);
    auto records = store_->segments("t1");
    ASSERT_TRUE(records);
    EXPECT_EQ(std::count_if(records->begin(), records->end(), [](const auto& r) { return r.done; }),
              3);
}

}  // namespace
}  // namespace rurov::download
