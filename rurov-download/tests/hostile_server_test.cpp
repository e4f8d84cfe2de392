// Servers that lie, trickle, change the file or never end: every download
// road ends with its clear error within seconds, or completes with the
// right bytes.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "http_download_fixture.hpp"
#include "runner_paths.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using testing::FileServer;
using testing::HookedFileOps;
using testing::random_bytes;
using testing::sha256;

// The letters repeat with a period of 23, so bytes taken from a wrong offset differ from the
// expected ones: with seed 'a' the file starts with 'a', while offset 500 starts with 'r' (500 %
// 23 = 17). Different seeds likewise tell one piece from another.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for each three bytes begun, then a terminating NUL
    // that its result does not count. A 16-byte key needs 4 * 6 + 1 = 25 characters of room, and
    // the resize below cuts the string to 24.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A body that never ends, or that trickles: `byte_every` apart, one byte at
// a time (zero: 64 KiB blocks as fast as they go). Ends when the server goes.
void endless(httplib::Response& res, rurov::testing::HttpServer& server,
             std::chrono::milliseconds byte_every) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&server, byte_every](std::size_t, httplib::DataSink& sink) {
                                         if (byte_every > 0ms) {
                                             // The gate is both the pause and the way out: a wait
                                             // that returns true ends the response, so a trickling
                                             // answer does not hold up the server's shutdown. The
                                             // fast branch below does not look at the gate and
                                             // goes on until a write fails.
                                             if (server.gate().wait(byte_every))
                                                 return false;
                                             return sink.write("#", 1);
                                         }
                                         static const std::string block(64 * 1024, 'x');
                                         return sink.write(block.data(), block.size());
                                     });
}

class HostileStreamTest : public stream_testing::StreamTest {
  protected:
    // One track with one segment, so the piece these tests look for is the one at
    // part_path(work(), 0, 0).
    std::vector<StreamTrack> one_piece(StreamSegment segment) {
        StreamTrack track;
        track.extension = "ts";
        track.media_segments.push_back(std::move(segment));
        return {track};
    }

    MediaServer server_;
};

// A range at an offset answered with anything but a 206 that starts there is
// the whole file, or the wrong part of it: never saved as the piece.
TEST_F(HostileStreamTest, RangesAnsweredWithoutTheirBytesFailWithNoPieceLeft) {
    const std::string file = pattern(1000);
    server_.put("/f.ts", file);
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> answer;
    };
    // All three answers succeed at the HTTP level, and two carry exactly the 100 bytes asked for
    // by count. The status together with the start in Content-Range has to tell them from the real
    // piece, bytes 500 to 599.
    const std::vector<Case> cases = {
        {"203 with the whole file",
         [&](httplib::Response& res) {
             res.status = 203;
             res.set_content(file, "video/mp2t");
         }},
        {"206 from byte 0",
         [&](httplib::Response& res) {
             res.status = 206;
             res.set_header("Content-Range", "bytes 0-99/1000");
             res.set_content(file.substr(0, 100), "video/mp2t");
         }},
        {"206 without Content-Range",
         [&](httplib::Response& res) {
             res.status = 206;
             res.set_content(file.substr(0, 100), "video/mp2t");
         }},
    };
    for (const auto& c : cases) {
        // Returning true means the hook has answered and the server's own files are not consulted.
        // The lambda refers to this round's case, so it must be replaced or cleared before the
        // case list goes away.
        server_.before = [&](const httplib::Request& req, httplib::Response& res) {
            // The answer is made by hand, not cut by the server library.
            const_cast<httplib::Request&>(req).ranges.clear();
            c.answer(res);
            return true;
        };
        new_token();
        const auto tracks =
            one_piece({server_.url("/f.ts"), StreamByteRange{500, 100}, std::nullopt});
        auto done = download_stream(context_, tracks, work());
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error(),
                  DownloadError::incomplete("сервер не поддерживает загрузку частей файла (Range)"))
            << c.name << ": " << to_string(done.error());
        EXPECT_FALSE(std::filesystem::exists(part_path(work(), 0, 0))) << c.name;
        // The bytes of a refused answer must not count as progress either, or the total would
        // include data that was never kept.
        EXPECT_EQ(context_.progress->bytes_done.load(), 0u) << c.name;
    }
    // The same piece from a server that honours the range.
    server_.before = nullptr;
    // The refusals must leave nothing behind that spoils a later run: the same work folder now has
    // to yield exactly bytes 500 to 599.
    new_token();
    const auto tracks = one_piece({server_.url("/f.ts"), StreamByteRange{500, 100}, std::nullopt});
    ASSERT_TRUE(download_stream(context_, tracks, work()));
    EXPECT_EQ(stream_testing::read_file(part_path(work(), 0, 0)), file.substr(500, 100));
}

TEST_F(HostileStreamTest, LinksThatAreNotHttpAreRefusedAtOnce) {
    server_.put("/v.ts", pattern(100));
    for (const std::string link :
         {"file:///etc/passwd", "ftp://127.0.0.1/v.ts", "data:,abcdef", "javascript:alert(1)"}) {
        new_token();
        context_.retry_base = 10s;  // a retry would show as a hang
        auto done =
            download_stream(context_, one_piece({link, std::nullopt, std::nullopt}), work());
        ASSERT_FALSE(done) << link;
        EXPECT_EQ(done.error().kind(), DownloadErrorKind::other) << link;
        EXPECT_NE(to_string(done.error()).find("только http и https"), std::string::npos)
            << to_string(done.error());

        // Here the segment's link is good and its key's link is the bad one. A "data:" link is a
        // valid place for a key, so that round uses an ftp link instead.
        StreamSegment keyed{server_.url("/v.ts"), std::nullopt,
                            StreamKey{link == "data:,abcdef" ? "ftp://x/k" : link, {}}};
        done = download_stream(context_, one_piece(keyed), work());
        ASSERT_FALSE(done) << link;
        EXPECT_EQ(done.error().kind(), DownloadErrorKind::other) << link;
    }
    // Byte ranges that cannot exist.
    for (const StreamByteRange range :
         {StreamByteRange{0, 0}, StreamByteRange{~std::uint64_t{0} - 5, 100},
          StreamByteRange{std::uint64_t{1} << 63, 10}}) {
        // The three ranges are an empty one, one whose end wraps (2^64 - 6 plus 99 more gives 93
        // in 64 bits), and one that starts at 2^63, just past the largest signed 64-bit offset.
        new_token();
        auto done = download_stream(context_,
                                    one_piece({server_.url("/v.ts"), range, std::nullopt}), work());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), DownloadErrorKind::other);
    }
    // The good segment link was part of the key rounds and of the range rounds, so zero hits show
    // that links, keys and ranges are all checked before the first request goes out.
    EXPECT_EQ(server_.hits("/v.ts"), 0);
    context_.retry_base = 1ms;
}

TEST_F(HostileStreamTest, DataKeysAreDecoded) {
    const std::array<std::uint8_t, 16> key = {1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<std::uint8_t, 16> iv{};
    const std::string plain = pattern(5000);
    // 5000 is not a multiple of the 16-byte AES block, so the comparison below holds only if the
    // padding is removed after decryption as well.
    server_.put("/e.ts", stream_testing::aes128_cbc_encrypt(plain, key, iv));
    const std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
    std::string percent;
    // The unsigned type keeps both indexes within 0 to 15; a signed byte of 0x80 or more would
    // give a negative one. Key byte 10 becomes "%0A": 10 >> 4 is 0 and 10 & 15 is 10.
    for (const unsigned char c : raw) {
        static const char* hex = "0123456789ABCDEF";
        percent += '%';
        percent += hex[c >> 4];
        percent += hex[c & 15];
    }
    for (const std::string& uri : {"data:text/plain;base64," + base64(raw), "data:," + percent}) {
        new_token();
        // Both rounds write the same piece, so the folder is emptied first: the second form of the
        // key must not pass on what the first one left.
        std::filesystem::remove_all(work());
        StreamSegment s{server_.url("/e.ts"), std::nullopt, StreamKey{uri, iv}};
        auto done = download_stream(context_, one_piece(s), work());
        ASSERT_TRUE(done) << uri << ": " << to_string(done.error());
        EXPECT_EQ(stream_testing::read_file(part_path(work(), 0, 0)), plain) << uri;
    }
}

TEST_F(HostileStreamTest, TricklingPlaylistsAndPiecesEnd) {
    server_.before = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/slow.m3u8" && req.path != "/slow.ts" && req.path != "/slow.key")
            return false;
        endless(res, server_.http(), 300ms);
        return true;
    };
    // Two separate limits: text_fetch_limit bounds the whole time of a small text or key request,
    // however steadily it flows, while low_speed_time ends a transfer that has been too slow for
    // that long. At one byte per 300 ms the slow answers run into either.
    context_.text_fetch_limit = 1s;
    context_.low_speed_time = 1s;
    core::HlsPlan plan;
    plan.playlist_url = server_.url("/slow.m3u8");
    auto tracks = build_hls_tracks(context_, plan, core::OutputFormat::original);
    ASSERT_FALSE(tracks);
    EXPECT_EQ(tracks.error().kind(), DownloadErrorKind::network) << to_string(tracks.error());

    // A piece that trickles is a stalled connection, retried as one.
    context_.retry_base = 1ms;
    auto done = download_stream(
        context_, one_piece({server_.url("/slow.ts"), std::nullopt, std::nullopt}), work());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), DownloadErrorKind::network) << to_string(done.error());
    // Six requests are the first try and five retries, after which the network error stands. The 1
    // ms retry base keeps the waits between them short.
    EXPECT_EQ(server_.hits("/slow.ts"), 6);

    // A key that trickles fast enough for the stall check still has its
    // time limit.
    new_token();
    // With the stall check moved out to 60 s, the 1 s text_fetch_limit set above is what ends each
    // key request. Six tries therefore take about six seconds.
    context_.low_speed_time = 60s;
    server_.put("/v.ts", pattern(32));
    StreamSegment keyed{server_.url("/v.ts"), std::nullopt,
                        StreamKey{server_.url("/slow.key"), {}}};
    done = download_stream(context_, one_piece(keyed), work());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), DownloadErrorKind::network) << to_string(done.error());
    EXPECT_EQ(server_.hits("/slow.key"), 6);
}

TEST_F(HostileStreamTest, PiecesWithoutRangeEndAtTheirStatedLength) {
    server_.before = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/liar.ts")
            return false;
        // States 1000 bytes and sends more.
        res.set_content_provider(1000, "video/mp2t",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     // One block is already four times the stated length, so the
                                     // excess comes with the first write.
                                     static const std::string block(4000, 'y');
                                     return sink.write(block.data(), block.size());
                                 });
        return true;
    };
    auto done = download_stream(
        context_, one_piece({server_.url("/liar.ts"), std::nullopt, std::nullopt}), work());
    // Which side notices the excess depends on the HTTP library, so both endings are accepted. A
    // finished piece longer than 1000 bytes is not.
    if (done) {
        // The transport kept to the stated length itself.
        EXPECT_EQ(std::filesystem::file_size(part_path(work(), 0, 0)), 1000u);
    } else {
        EXPECT_EQ(done.error().kind(), DownloadErrorKind::incomplete) << to_string(done.error());
    }
}

TEST_F(HostileStreamTest, APieceThatFailsForGoodEndsARunOfManySegments) {
    StreamTrack track;
    track.extension = "ts";
    // The server has none of these files, so whichever segment is asked for first gives a 404.
    for (int i = 0; i < 20'000; ++i)
        track.media_segments.push_back(
            {server_.url("/gone" + std::to_string(i) + ".ts"), std::nullopt, std::nullopt});
    context_.connections = 4;
    auto done = download_stream(context_, std::vector<StreamTrack>{track}, work());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), DownloadErrorKind::http_status);
    EXPECT_EQ(done.error().status(), 404);
    // With four connections any of the first segments may be the one reported, so its number is
    // left open and only the text around it is checked.
    EXPECT_TRUE(done.error().place().starts_with("видео: часть ")) << to_string(done.error());
    EXPECT_TRUE(done.error().place().ends_with(" из 20000")) << to_string(done.error());
    // A 404 is final: it is not retried, and the other connections must stop taking new segments.
    // Eight requests allow two for each of the four connections, against 20000 segments in the
    // list.
    EXPECT_LE(server_.log().size(), 8u);
}

TEST_F(HostileStreamTest, DiskFailuresOfPiecesFailTheRunAndResumeCleanly) {
    StreamTrack track;
    track.extension = "ts";
    for (int i = 0; i < 6; ++i) {
        // Each piece has its own seed, so a piece saved under another's number would show in the
        // comparison at the end.
        server_.put("/p" + std::to_string(i) + ".ts", pattern(300'000, static_cast<char>('a' + i)));
        track.media_segments.push_back(
            {server_.url("/p" + std::to_string(i) + ".ts"), std::nullopt, std::nullopt});
    }
    const std::vector<StreamTrack> tracks = {track};
    HookedFileOps files;
    std::atomic<int> writes{0};
    // Short writes are only slower; a full disk ends the run with its text.
    files.on_write = [&](std::span<const char> data,
                         std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        // The counter is atomic because two connections may write at once. Which piece meets the
        // sixth write is therefore not fixed, and the checks below do not depend on it.
        const int n = writes.fetch_add(1);
        if (n == 5)
            return Result<std::size_t, std::error_code>(
                fail(std::make_error_code(std::errc::no_space_on_device)));
        // Every second call reports a third of its data, for example 1000 of 3000 bytes. The lower
        // bound of 1 matters for blocks of one or two bytes, where the division gives 0 and the
        // writer would see no progress at all.
        if (n % 2 == 0)
            return Result<std::size_t, std::error_code>(std::max<std::size_t>(1, data.size() / 3));
        return std::nullopt;
    };
    context_.connections = 2;
    auto done = download_stream(context_, tracks, work(), files);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), DownloadErrorKind::write);
    // Comparing the whole error, not just its kind, shows that the disk's own reason reaches the
    // caller.
    EXPECT_EQ(done.error(),
              download_error_from_io(std::make_error_code(std::errc::no_space_on_device)));

    // The second run uses the same work folder without the hook. Whatever the first run left
    // there, finished or cut short, must end as the full and correct pieces.
    files.on_write = nullptr;
    new_token();
    ASSERT_TRUE(download_stream(context_, tracks, work(), files));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(stream_testing::read_file(part_path(work(), 0, static_cast<std::size_t>(i))),
                  pattern(300'000, static_cast<char>('a' + i)));
    }
}

// A file served with validators and a switch to a new version of it.
class VersionedServer {
  public:
    explicit VersionedServer(std::string blob) { replace(std::move(blob)); }

    // The route is registered before the server starts, so no request can arrive without a
    // handler. The handler keeps `this`, so the object must stay where it is while the server
    // runs.
    void start() {
        server_.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res);
        });
        server_.start();
    }

    // The content and its tag change under one lock, so a request never sees new bytes with the
    // old tag. The tag is derived from the content, which gives a different version a different
    // tag, in the quotes that HTTP wants around it.
    void replace(std::string blob) {
        std::lock_guard lock(mutex_);
        blob_ = std::move(blob);
        etag_ = "\"" + sha256(blob_).substr(0, 16) + "\"";
    }
    std::string blob() {
        std::lock_guard lock(mutex_);
        return blob_;
    }
    std::string url() const { return server_.url("/file"); }
    // When set, a range request gets a 206 from the current version even if its If-Range names an
    // older one. It is atomic because the test writes it while server threads may read it.
    std::atomic<bool> ignore_if_range{false};

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        // The library parses Range into this list and would cut the body by it once more, although
        // the code below has already picked the bytes.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::string blob;
        std::string etag;
        {
            // Both values are copied under the lock and used after it, so a slow answer keeps
            // sending the version it began with even if replace() runs meanwhile.
            std::lock_guard lock(mutex_);
            blob = blob_;
            etag = etag_;
        }
        res.set_header("ETag", etag);
        const std::string range = req.get_header_value("Range");
        // If-Range asks for the part only while the tag still matches. A request that carries the
        // old tag after replace() is stale and gets the whole new file with status 200; one
        // without If-Range gets its range from whatever version is current.
        const bool stale = req.has_header("If-Range") && req.get_header_value("If-Range") != etag &&
                           !ignore_if_range;
        if (!range.starts_with("bytes=") || stale) {
            res.set_content(blob, "application/octet-stream");
            return;
        }
        // For "bytes=100-199" the dash is at index 9, so the first number is the three characters
        // from index 6 and the last is what follows the dash. Both ends must be given, since
        // std::stoull throws on an empty string. An end past the file is moved to its last byte.
        const auto dash = range.find('-');
        const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
        const std::uint64_t last =
            std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), blob.size() - 1);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" +
                                            std::to_string(blob.size()));
        // In blocks 2 ms apart, so that a download stopped on the way has
        // little more than it was stopped with.
        res.set_content_provider(last - first + 1, "application/octet-stream",
                                 [this, body = blob.substr(first, last - first + 1)](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first block goes out at once and each later one waits 2
                                     // ms, so a 1 MiB range takes 16 blocks and at least 30 ms.
                                     // The body is the lambda's own copy, because the provider
                                     // runs after serve() has returned.
                                     constexpr std::size_t kBlock = 64 * 1024;
                                     if (offset > 0 && server_.gate().wait(2ms))
                                         return false;
                                     return sink.write(body.data() + offset,
                                                       std::min(kBlock, body.size() - offset));
                                 });
    }

    std::mutex mutex_;
    std::string blob_;
    std::string etag_;
    // Declared last and so destroyed first, while the mutex and strings its handlers use still
    // exist.
    rurov::testing::HttpServer server_;
};

class HostileHttpTest : public testing::HttpDownloadTest {
  protected:
    // Runs a download of `server`'s file and stops it once some of it is on
    // disk. On a busy machine the rest of the file can arrive before the
    // stop is seen, and a download that has it all has nothing to resume:
    // then it is tried again from nothing.
    void interrupted_download(VersionedServer& server, std::size_t size) {
        // The stop is tied to a stored record, not to a time: it comes when some segment has bytes
        // on record but is not finished, which is the state a resume needs.
        store_->after_upsert = [&](const core::SegmentRecord& r) {
            if (r.bytes_done > 0 && !r.done)
                stop_.request_stop();
        };
        // Time passes as the bytes arrive, so that the records are stored
        // on the way.
        files_.on_write =
            [this](std::span<const char>,
                   std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
            clock_->advance(std::chrono::milliseconds(100));
            return std::nullopt;
        };
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "every try got the whole file before its stop";
            std::filesystem::remove(part());
            auto first =
                download_http(part(), size, context(2), source(server.url(), size), files_);
            // A stop source cannot be reset once stop was requested, so a fresh one is needed for
            // the next try or for the caller's resume. It is replaced before the `continue`, so
            // that both ways out of this try get it.
            stop_ = std::stop_source();
            // The syncs that store the records run beside the transfers: a
            // slow one can return after the last byte, and the stop comes
            // too late to cut the run short.
            if (first)
                continue;
            ASSERT_EQ(first.error(), DownloadError::stopped());
            std::uint64_t kept = 0;
            // Even a stopped run may have every byte on record. Only a sum below the file's size
            // leaves something to resume; otherwise the loop starts over.
            for (const auto& r : stored())
                kept += r.bytes_done;
            if (kept < size)
                break;
        }
        // The caller's next download must run to its end, so the hook that requests the stop goes,
        // and with it the one that moves the clock.
        store_->after_upsert = nullptr;
        files_.on_write = nullptr;
    }
};

TEST_F(HostileHttpTest, AResumeAfterTheFileChangedStartsAgain) {
    const std::size_t size = 4 * 1'048'576;
    // The changed file shows itself in two ways: a server that honours If-Range sends the whole
    // new file, while one that ignores it sends a proper 206 with a new ETag. In both cases the
    // result must hold the second version alone, not a mix of the two.
    for (const bool honours_if_range : {true, false}) {
        std::filesystem::remove(part());
        VersionedServer server(random_bytes(size, 1));
        server.ignore_if_range = !honours_if_range;
        server.start();
        interrupted_download(server, size);
        // The new content has the same length, so the size cannot give the change away.
        server.replace(random_bytes(size, 2));
        auto again = download_http(part(), size, context(2), source(server.url(), size), files_);
        ASSERT_TRUE(again) << to_string(again.error());
        EXPECT_EQ(sha256(testing::read_file(part())), sha256(server.blob())) << honours_if_range;
    }
}

TEST_F(HostileHttpTest, AFileOfAnotherSizeSendsThePlanBackToAnalysis) {
    const std::size_t size = 4 * 1'048'576;
    VersionedServer server(random_bytes(size, 1));
    server.start();
    interrupted_download(server, size);
    server.replace(random_bytes(size + 100, 2));
    auto again = download_http(part(), size, context(2), source(server.url(), size), files_);
    ASSERT_FALSE(again);
    // The test server answers with 200 or 206 and never with 412, so this status is the
    // downloader's own sign that the file no longer matches the size it was planned with.
    EXPECT_EQ(again.error(), DownloadError::link_expired(412));
    // The records describe the old file, so they must be gone before anything can try to resume
    // from them.
    EXPECT_TRUE(stored().empty());
}

TEST_F(HostileHttpTest, TheSingleRequestStopsAtTheKnownSize) {
    rurov::testing::HttpServer server;
    server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        endless(res, server, 0ms);
    });
    server.start();
    // The first block alone is 64 KiB against a known size of 1000 bytes. The download must end by
    // itself, as the server never does, and write nothing past the known size.
    auto done = download_single(part(), context(1), source(server.url("/endless"), 1000), files_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), DownloadErrorKind::incomplete) << to_string(done.error());
    EXPECT_LE(std::filesystem::file_size(part()), 1000u);
}

// With a low limit every range still starts at once: a paused connection
// holds back only itself.
TEST_F(HostileHttpTest, ALimitedDownloadSendsEveryRangeAtOnce) {
    const std::size_t size = 8 * 1'048'576;
    FileServer server(random_bytes(size));
    JobContext ctx = context(8, 16);
    // Nothing in this test advances the fixture's clock_, so the limiter is given real time to
    // work with.
    ctx.clock = system_clock();
    ctx.limiter = std::make_shared<RateLimiter>(16);
    // Declared before the thread, so that it outlives the thread that writes it. It is read only
    // after join(), and an empty value would mean that the download never returned.
    std::optional<Status<DownloadError>> done;
    std::jthread run(
        [&] { done = download_http(part(), size, ctx, source(server.url(), size), files_); });
    // An EXPECT rather than an ASSERT, so that the stop below is still requested on failure. The
    // thread's destructor would join without touching stop_, and would then wait for the whole
    // limited download.
    EXPECT_TRUE(rurov::testing::wait_for([&] { return server.requests() >= 8; }, 30s))
        << server.requests();
    stop_.request_stop();
    run.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), DownloadError::stopped());
}

}  // namespace
}  // namespace rurov::download
