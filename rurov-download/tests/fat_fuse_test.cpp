// Downloads placed on a real FAT file system, mounted through FUSE
// (fusefat) the way a desktop mounts a memory stick: no fallocate, no
// growing ftruncate, no no-replace rename, no hard links, no modes. The
// direct file (one connection and ranged) and an HLS stream must each be
// placed there with nothing left beside them, and a stream stopped there
// must end byte for byte as a whole run. A stand-in for such a file system
// runs everywhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fat_like_files.hpp"
#include "fat_mount.hpp"
#include "http_download_fixture.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"
#include "stream_sink.hpp"
#include "work_folder.hpp"

namespace rurov::download::testing {
namespace {

class FatHttpTest : public HttpDownloadTest {
  protected:
    FatMount fat_;
};

TEST_F(FatHttpTest, ADirectFileIsPlacedOnFatWithOneConnectionAndInRanges) {
    SKIP_WITHOUT_FAT(fat_);
    const std::size_t size = 3 * 1'048'576 + 17;
    FileServer server(random_bytes(size));
    task_.output_path = (fat_.path() / "Clip.bin").string();
    std::set<std::string> expected;
    for (const std::size_t connections : {1, 4}) {
        SCOPED_TRACE(connections);
        auto placed =
            run_plan(context(connections), task_, http_plan(server, size, true), {}, files_);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
        expected.insert(placed->filename().string());
        EXPECT_EQ(fat_.names(), expected) << "nothing beside the placed files";
    }
    EXPECT_EQ(expected, (std::set<std::string>{"Clip.bin", "Clip (2).bin"}));

    // One request, for a server without ranges.
    auto single = run_plan(context(4), task_, http_plan(server, std::nullopt, false), {}, files_);
    ASSERT_TRUE(single) << to_string(single.error());
    EXPECT_EQ(sha256(read_file(*single)), sha256(server.blob()));
    EXPECT_EQ(fat_.names(), (std::set<std::string>{"Clip.bin", "Clip (2).bin", "Clip (3).bin"}));
}

// FAT16 (2 KiB clusters) and FAT32 (4 KiB clusters).
class FatDiskTest : public HttpDownloadTest, public ::testing::WithParamInterface<int> {
  protected:
    FatMount fat_{GetParam()};
};

std::string fat_name(const ::testing::TestParamInfo<int>& info) {
    return "Fat" + std::to_string(info.param);
}

// A direct file whose length is a multiple of the cluster, and one that is
// not, each fetched on one connection, in ranges and as one request: byte
// for byte what the server sent, through the mount and in the image once
// it is unmounted. fusefat misplaced the bytes written at the end of a file
// opened anew whose length is a cluster multiple.
TEST_P(FatDiskTest, ADirectFileOfAnyLengthReadsBackWholeFromTheImage) {
    SKIP_WITHOUT_FAT(fat_);
    struct Case {
        std::size_t size;
        std::size_t connections;
        bool ranges;
    };
    const std::vector<Case> cases = {
        {3 * 1'048'576, 1, true},        {3 * 1'048'576, 4, true},      {3 * 1'048'576, 1, false},
        {2 * 1'048'576 + 8192, 4, true}, {3 * 1'048'576 + 17, 4, true},
    };
    std::vector<std::pair<std::filesystem::path, std::string>> placed_files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.connections) +
                     (c.ranges ? " connections, ranges" : " connections, one request"));
        std::string blob = random_bytes(c.size, static_cast<std::uint32_t>(11 + i));
        FileServer server(blob);
        task_.output_path = (fat_.path() / ("Clip" + std::to_string(i) + ".bin")).string();
        auto placed = run_plan(context(c.connections), task_, http_plan(server, c.size, c.ranges),
                               {}, files_);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_TRUE(read_file(*placed) == blob) << "through the mount";
        placed_files.emplace_back(*placed, std::move(blob));
    }
    ASSERT_TRUE(fat_.unmount());
    for (const auto& [path, blob] : placed_files) {
        SCOPED_TRACE(path.filename().string());
        const std::string image = fat_.read_back(path);
        EXPECT_EQ(image.size(), blob.size());
        EXPECT_TRUE(image == blob) << "in the image";
    }
}

INSTANTIATE_TEST_SUITE_P(Both, FatDiskTest, ::testing::Values(16, 32), fat_name);

// A title the file system takes no name for (fusefat takes no letters
// outside ASCII) is refused when the download starts, saying so, before a
// byte is fetched; a second try is refused the same way. Nothing is left.
TEST_F(FatHttpTest, ANameTheDiskRefusesIsSaidAtTheStart) {
    SKIP_WITHOUT_FAT(fat_);
    const std::size_t size = 3 * 1'048'576;
    FileServer server(random_bytes(size));
    task_.output_path = (fat_.path() / "Фильм.mp4").string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto placed = run_plan(context(4), task_, http_plan(server, size, true), {}, files_);
        ASSERT_FALSE(placed) << "placed as " << placed->string();
        EXPECT_EQ(to_string(placed.error()),
                  "Файловая система папки загрузок не принимает имя файла «Фильм.mp4» - выберите "
                  "для загрузок другой диск или папку");
        EXPECT_EQ(server.requests(), 0);
        EXPECT_TRUE(fat_.names().empty());
    }
}

// A file made empty for writing takes its bytes on FAT whatever stood at
// its name: nothing, an empty file, or one with bytes (fusefat refuses
// writes into a file cut back to nothing).
TEST(FatFilesTest, AFileMadeEmptyTakesItsBytesWhateverStoodThere) {
    FatMount fat;
    SKIP_WITHOUT_FAT(fat);
    for (const std::string& earlier : {std::string(), std::string("-"), std::string(70000, 'x')}) {
        SCOPED_TRACE(earlier.size());
        const auto path = fat.path() / "made.tmp";
        std::filesystem::remove(path);
        if (earlier != "-")
            stream_testing::write_file(path, earlier);
        auto made = make_empty_file(*system_file_ops(), path);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        const std::string text = "the new bytes";
        ASSERT_TRUE(write_all_at(*system_file_ops(), made->get(), text, 0));
        made->reset();
        EXPECT_EQ(stream_testing::read_file(path), text);
    }
}

// A run that finds the part file of an earlier one it cannot continue (a
// pause on a file system that could not size it ahead leaves it short)
// starts it afresh, on both ways of fetching.
TEST_F(FatHttpTest, AnEarlierPartFileIsStartedAfresh) {
    SKIP_WITHOUT_FAT(fat_);
    const std::size_t size = 3 * 1'048'576 + 17;
    FileServer server(random_bytes(size));
    task_.output_path = (fat_.path() / "Clip.bin").string();
    const auto work = fat_.path() / ".rurov-t1";
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges);
        std::filesystem::create_directories(work);
        std::ofstream(work / "download.part", std::ios::binary) << random_bytes(1'048'576, 9);
        auto placed = run_plan(context(4), task_, http_plan(server, size, ranges), {}, files_);
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(sha256(read_file(*placed)), sha256(server.blob()));
        std::filesystem::remove(*placed);
        EXPECT_TRUE(fat_.names().empty());
    }
}

class FatStreamTest : public stream_testing::StreamTest {
  protected:
    FatMount fat_;
};

// Four connections, as a user runs it: the pieces arrive side by side, and
// with a slow first one the later ones are whole (their lengths stated)
// before it is. fusefat refuses many writes that start past a file's end.
TEST_F(FatStreamTest, AnHlsStreamIsPlacedOnFat) {
    SKIP_WITHOUT_FAT(fat_);
    const auto media = dir_ / "media";
    std::filesystem::create_directories(media);
    ASSERT_TRUE(stream_testing::run_ffmpeg(
        {"-f lavfi -i testsrc=size=640x360:rate=25:duration=6 -f lavfi -i "
         "sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
         "-c:a aac -b:a 64k -shortest -f hls -hls_time 1 -hls_playlist_type vod "
         "-hls_segment_filename",
         stream_testing::quote(media / "s%03d.ts"), stream_testing::quote(media / "index.m3u8")}))
        << "ffmpeg could not make the test stream";
    stream_testing::MediaServer server;
    server.put_folder(media, "hls/");
    auto first = std::make_shared<const std::string>(stream_testing::read_file(media / "s000.ts"));
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);

    core::HlsPlan plan;
    plan.playlist_url = server.url("/hls/index.m3u8");
    media::ToolPaths tools;
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.ffprobe = "/usr/bin/ffprobe";
    task_.output_path = (fat_.path() / "Film.mp4").string();
    task_.selection.output = core::OutputFormat::mp4;
    context_.connections = 4;
    std::set<std::string> expected;
    for (const bool slow_first : {false, true}) {
        SCOPED_TRACE(slow_first ? "a slow first piece" : "at speed");
        server.before = [&](const httplib::Request& req, httplib::Response& res) {
            if (!slow_first || req.path != "/hls/s000.ts")
                return false;
            using namespace std::chrono_literals;
            stream_testing::serve_paced(req, res, first, 8 * 1024, 15ms,
                                        stream_testing::RangeAnswer::partial, sent);
            return true;
        };
        new_token();
        auto placed = run_plan(context_, task_, plan, tools, *system_file_ops());
        ASSERT_TRUE(placed) << to_string(placed.error());
        EXPECT_EQ(stream_testing::decode_errors(*placed), "");
        expected.insert(placed->filename().string());
        EXPECT_EQ(fat_.names(), expected) << "nothing beside the placed files";
    }
    EXPECT_EQ(expected, (std::set<std::string>{"Film.mp4", "Film (2).mp4"}));
}

// The pieces `payloads` made into transport stream packets (a sync byte
// before each 187 bytes of its payload) and put on `bodies` as "/p{i}.ts":
// the track of them at `server`, and their bytes as a whole run joins them.
std::pair<StreamTrack, std::string> put_ts_pieces(const stream_testing::MediaServer& server,
                                                  stream_testing::Bodies& bodies,
                                                  const std::vector<std::string>& payloads) {
    StreamTrack track;
    track.extension = "ts";
    std::string whole;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::string body;
        for (std::size_t at = 0; at < payloads[i].size(); at += 187)
            body += '\x47' + payloads[i].substr(at, 187);
        const std::string path = "/p" + std::to_string(i) + ".ts";
        whole += body;
        bodies.put(path, std::move(body));
        track.media_segments.push_back({server.url(path), std::nullopt, std::nullopt});
    }
    return {std::move(track), std::move(whole)};
}

// One track of transport stream pieces served from 127.0.0.1, piece i
// `packets(i)` packets of its own bytes, as "/p{i}.ts". A piece whose
// `slice(i)` is not 0 is sent that many bytes every 10 ms, the others at
// once.
class TsTrack {
  public:
    TsTrack(int count, const std::function<int(int)>& packets,
            std::function<std::size_t(int)> slice)
        : slice_(std::move(slice)) {
        stream_testing::serve_bodies(
            server_, bodies_,
            [this](const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> body) { answer(req, res, std::move(body)); });
        std::vector<std::string> payloads(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            for (int k = 0; k < packets(i); ++k)
                payloads[i] += std::string(187, static_cast<char>('a' + (i + k) % 26));
        }
        auto [track, whole] = put_ts_pieces(server_, bodies_, payloads);
        tracks_.push_back(std::move(track));
        whole_ = std::move(whole);
    }

    const std::vector<StreamTrack>& tracks() const { return tracks_; }
    // The track's bytes, as a whole run joins them.
    const std::string& whole() const { return whole_; }

  private:
    void answer(const httplib::Request& req, httplib::Response& res,
                std::shared_ptr<const std::string> body) {
        using namespace std::chrono_literals;
        const std::size_t slice = slice_(std::stoi(req.path.substr(2)));
        if (slice == 0) {
            res.set_content(*body, "video/mp2t");
            return;
        }
        stream_testing::serve_paced(req, res, std::move(body), slice, 10ms,
                                    stream_testing::RangeAnswer::partial, sent_);
    }

    std::function<std::size_t(int)> slice_;
    std::vector<StreamTrack> tracks_;
    std::string whole_;
    stream_testing::Bodies bodies_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    stream_testing::MediaServer server_;  // last: stops before what it serves goes
};

// A stream stopped half-way on FAT and run again ends byte for byte as a
// whole run. Its pieces are 4 KiB multiples long, and a paced server makes
// the stop find beginnings kept at 64 KiB multiples: fusefat misplaces a
// write at the end of a file opened anew whose length is such a multiple.
TEST_F(FatStreamTest, AStreamStoppedAndRunAgainOnFatKeepsItsBytes) {
    SKIP_WITHOUT_FAT(fat_);
    using namespace std::chrono_literals;
    // 192,512 bytes a piece: 47 x 4 KiB.
    const TsTrack served(
        16, [](int) { return 1024; }, [](int) { return 4 * 1024; });
    const auto work = fat_.path() / ".rurov-t1";
    context_.connections = 2;
    {
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner([&] {
                result = download_stream(context_, served.tracks(), work, *system_file_ops(), true);
            });
            EXPECT_TRUE(rurov::testing::wait_for(
                [&] {
                    auto records = store_->segments("t1");
                    return records && std::count_if(records->begin(), records->end(),
                                                    [](const auto& r) { return r.done; }) >= 2;
                },
                20s));
            std::this_thread::sleep_for(300ms);
            stop_.request_stop();
        }
        ASSERT_TRUE(result && !*result) << "the run ended before its stop";
        ASSERT_EQ(result->error(), DownloadError::stopped()) << to_string(result->error());
    }
    new_token();
    auto again = download_stream(context_, served.tracks(), work, *system_file_ops(), true);
    ASSERT_TRUE(again) << to_string(again.error());
    const std::string got = stream_testing::read_file(track_joining_path(work, 0, "ts"));
    EXPECT_EQ(got.size(), served.whole().size());
    EXPECT_TRUE(got == served.whole()) << "the track differs from a whole run's";
}

// FAT16 and FAT32 again, for the stream road.
class FatStreamDiskTest : public stream_testing::StreamTest,
                          public ::testing::WithParamInterface<int> {
  protected:
    // The run's work folder and its operations, as the runner makes them.
    Status<DownloadError> fetch(const TsTrack& served) { return fetch(served.tracks()); }
    Status<DownloadError> fetch(const std::vector<StreamTrack>& tracks) {
        auto folder = WorkFolder::open(work_);
        if (!folder)
            return fail(std::move(folder.error()));
        WorkFolderFiles files(*folder, *system_file_ops());
        return download_stream(context_, tracks, work_, files, true);
    }

    // The track, once the mount is gone, as the image holds it.
    std::string joined_in_image() {
        EXPECT_TRUE(fat_.unmount());
        return fat_.read_back(track_joining_path(work_, 0, "ts"));
    }

    FatMount fat_{GetParam()};
    std::filesystem::path work_ = fat_.path() / ".rurov-t1";
};

// 64 pieces of 47 KiB on four connections, the first one slow: the others
// arrive and wait for it, longer than a beat. Each waited in a file of its
// own, and that many names in one folder broke fusefat's folder.
// The first one takes 1.5 s.
std::unique_ptr<TsTrack> waiting_stream() {
    return std::make_unique<TsTrack>(
        64, [](int) { return 256; }, [](int i) { return i == 0 ? 320 : 0; });
}

TEST_P(FatStreamDiskTest, AStreamWhosePiecesWaitReadsBackWholeFromTheImage) {
    SKIP_WITHOUT_FAT(fat_);
    const auto made = waiting_stream();
    const TsTrack& served = *made;
    context_.connections = 4;
    auto fetched = fetch(served);
    ASSERT_TRUE(fetched) << to_string(fetched.error());
    EXPECT_TRUE(stream_testing::read_file(track_joining_path(work_, 0, "ts")) == served.whole())
        << "through the mount";
    EXPECT_TRUE(joined_in_image() == served.whole()) << "in the image";
}

// The same stream stopped while its pieces wait, and run again.
TEST_P(FatStreamDiskTest, AStreamStoppedWhilePiecesWaitAndRunAgainReadsBackWhole) {
    SKIP_WITHOUT_FAT(fat_);
    using namespace std::chrono_literals;
    const auto made = waiting_stream();
    const TsTrack& served = *made;
    context_.connections = 4;
    {
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner([&] { result = fetch(served); });
            // Most of the later pieces are in, the first is not.
            EXPECT_TRUE(rurov::testing::wait_for(
                [&] { return context_.progress->bytes_done.load() > served.whole().size() / 2; },
                20s));
            stop_.request_stop();
        }
        ASSERT_TRUE(result && !*result) << "the run ended before its stop";
        ASSERT_EQ(result->error(), DownloadError::stopped()) << to_string(result->error());
    }
    new_token();
    auto again = fetch(served);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_TRUE(stream_testing::read_file(track_joining_path(work_, 0, "ts")) == served.whole())
        << "through the mount";
    EXPECT_TRUE(joined_in_image() == served.whole()) << "in the image";
}

// A stream of TS pieces of random bytes, where chosen pieces are held back
// (before their answer starts) until the run has taken in a given count of
// bytes of the others: a first piece that stalls while the rest arrive.
class StalledStream {
  public:
    struct Stall {
        int piece = 0;
        std::uint64_t until = 0;  // the run's bytes done that release it
    };

    // `sizes`: each piece's length in TS packets.
    StalledStream(const std::vector<int>& sizes, std::vector<Stall> stalls,
                  std::shared_ptr<core::JobProgress> progress)
        : stalls_(std::move(stalls)), progress_(std::move(progress)) {
        stream_testing::serve_bodies(
            server_, bodies_,
            [this](const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> body) { answer(req, res, std::move(body)); });
        std::vector<std::string> payloads;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            payloads.push_back(random_bytes(static_cast<std::size_t>(sizes[i]) * 187,
                                            static_cast<std::uint32_t>(100 + i)));
        }
        auto [track, whole] = put_ts_pieces(server_, bodies_, payloads);
        tracks_.push_back(std::move(track));
        whole_ = std::move(whole);
    }

    const std::vector<StreamTrack>& tracks() const { return tracks_; }
    const std::string& whole() const { return whole_; }
    // How many stalls were released only once their bytes had come.
    int stalls_met() const { return met_.load(); }
    // Called, on a server thread, with each stalled piece as it is released.
    std::function<void(int piece)> on_release;

  private:
    void answer(const httplib::Request& req, httplib::Response& res,
                std::shared_ptr<const std::string> body) {
        using namespace std::chrono_literals;
        const int piece = std::stoi(req.path.substr(2));
        for (const Stall& stall : stalls_) {
            if (stall.piece == piece &&
                rurov::testing::wait_for(
                    [&] { return progress_->bytes_done.load() >= stall.until; }, 60s)) {
                ++met_;
            }
            if (stall.piece == piece && on_release)
                on_release(piece);
        }
        res.set_content(*body, "video/mp2t");
    }

    std::vector<Stall> stalls_;
    std::shared_ptr<core::JobProgress> progress_;
    std::vector<StreamTrack> tracks_;
    std::string whole_;
    std::atomic<int> met_{0};
    stream_testing::Bodies bodies_;
    stream_testing::MediaServer server_;  // last: stops before what it serves goes
};

// More than the memory bound of pieces waits behind a stalled first piece,
// on four connections: past the bound they wait in the spill file, and are
// read back out of it into the track. A second stall, once the spill file
// has emptied, writes it over from its start. The track reads back whole
// from the image. fusefat served a handle of the spill file opened while it
// was empty a stale chain of clusters: a short read, then EPERM.
TEST_P(FatStreamDiskTest, PiecesWaitingPastTheMemoryBoundReadBackWholeFromTheImage) {
    SKIP_WITHOUT_FAT(fat_);
    // A piece fills one block of the memory the waiting pieces hold.
    constexpr int kPiece = 1394;  // TS packets: 262,072 bytes
    constexpr std::uint64_t kPieceBytes = kPiece * 188;
    constexpr std::uint64_t kBound = detail::kHeldPieceBytes;
    // Piece 0 stalls while 1 to 80 (21 MB) arrive, released once the bound
    // and 2 MiB more are in; 81 stalls while 82 to 151 (18.3 MB) arrive.
    const std::vector<int> sizes(152, kPiece);
    const std::uint64_t total = sizes.size() * kPieceBytes;
    StalledStream served(sizes, {{0, kBound + (2 << 20)}, {81, total - kPieceBytes}},
                         context_.progress);
    std::atomic<int> spilled{0};
    served.on_release = [&](int) {
        if (std::filesystem::exists(work_ / detail::kSpillFileName))
            ++spilled;
    };
    context_.connections = 4;
    auto fetched = fetch(served.tracks());
    ASSERT_TRUE(fetched) << to_string(fetched.error());
    EXPECT_EQ(served.stalls_met(), 2) << "a stall gave up waiting";
    EXPECT_EQ(spilled.load(), 2) << "the pieces waited in memory only";
    EXPECT_FALSE(std::filesystem::exists(work_ / detail::kSpillFileName));
    EXPECT_TRUE(stream_testing::read_file(track_joining_path(work_, 0, "ts")) == served.whole())
        << "through the mount";
    const std::string image = joined_in_image();
    EXPECT_EQ(image.size(), served.whole().size());
    EXPECT_TRUE(image == served.whole()) << "in the image";
}

INSTANTIATE_TEST_SUITE_P(Both, FatStreamDiskTest, ::testing::Values(16, 32), fat_name);

using GrowsOnlyAtEndTest = stream_testing::StreamTest;

// The pieces of a stream on such a file system reach the joining file in
// order, each written from the file's end: on four connections, with the
// later pieces' lengths stated and whole before a slow first one is.
TEST_F(GrowsOnlyAtEndTest, PiecesAreJoinedFromTheEndWhereAFileGrowsOnlyThere) {
    // 300 KiB or so a piece, the first sent slowly.
    const TsTrack served(
        12, [](int i) { return 1600 + 37 * i; }, [](int i) { return i == 0 ? 16 * 1024 : 0; });
    for (const std::size_t connections : {1, 4}) {
        SCOPED_TRACE(connections);
        std::filesystem::remove_all(work());
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        new_token();
        context_.connections = connections;
        FatLikeFiles files;
        refuse_as_fusefat(files);
        auto fetched = download_stream(context_, served.tracks(), work(), files, true);
        ASSERT_TRUE(fetched) << to_string(fetched.error());
        // On one connection no piece is placed past the end.
        EXPECT_EQ(files.refused.load(), connections == 1 ? 0 : 1)
            << "only the one growing length that tells";
        EXPECT_TRUE(stream_testing::read_file(track_joining_path(work(), 0, "ts")) ==
                    served.whole());
    }
}

// A stream stopped on such a file system while pieces wait for an earlier
// one is run again there and ends as a whole run: the waiting pieces make
// no file of their own (fusefat breaks a folder of many names), and the
// files an earlier attempt left are never cut back and written into.
TEST_F(GrowsOnlyAtEndTest, AStoppedRunIsRunAgainWhereAFileGrowsOnlyAtItsEnd) {
    using namespace std::chrono_literals;
    // Four pieces of 300 KB on four connections: the first one in 1.5 s, the
    // others, which wait for it, in 3 s, so the first beat finds them
    // half-way however fast the machine is.
    const TsTrack served(
        4, [](int) { return 1600; }, [](int i) { return i == 0 ? 2 * 1024 : 1024; });
    context_.connections = 4;
    FatLikeFiles files;
    refuse_as_fusefat(files);
    const auto left_in_own_files = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(work(), ec)) {
            if (entry.path().extension() == ".tmp" || entry.path().extension() == ".part")
                return true;
        }
        return false;
    };
    const std::uint64_t piece = 1600 * 188;
    {
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner(
                [&] { result = download_stream(context_, served.tracks(), work(), files, true); });
            // Past a beat, with more than a piece's worth in.
            EXPECT_TRUE(rurov::testing::wait_for(
                [&] {
                    return context_.progress->bytes_done.load() > piece + piece / 2 &&
                           std::filesystem::exists(work() / "track0.kept");
                },
                20s));
            stop_.request_stop();
        }
        ASSERT_TRUE(result && !*result) << "the run ended before its stop";
        ASSERT_EQ(result->error(), DownloadError::stopped()) << to_string(result->error());
    }
    EXPECT_FALSE(left_in_own_files()) << "a waiting piece was kept in a file of its own";
    // And a record file's new version that a crash kept from its rename,
    // and an earlier run's spill file.
    stream_testing::write_file(work() / "track0.kept.new", "rurov-kept 1\n");
    stream_testing::write_file(work() / "pieces.spill", std::string(70000, 'x'));
    new_token();
    auto again = download_stream(context_, served.tracks(), work(), files, true);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_TRUE(stream_testing::read_file(track_joining_path(work(), 0, "ts")) == served.whole())
        << "the track differs from a whole run's";
}

// Past the memory bound, pieces that wait for an earlier one go to one
// spill file there, appended to from its end, and into the joining file in
// their turn: no file of their own, no write past an end.
TEST_F(GrowsOnlyAtEndTest, PiecesWaitingPastTheMemoryBoundShareOneSpillFile) {
    FatLikeFiles files;
    refuse_as_fusefat(files);
    std::filesystem::create_directories(work());
    StreamTrack track;
    track.extension = "ts";
    track.media_segments.resize(6);
    std::vector<StreamPiece> pieces;
    for (std::uint32_t i = 0; i < 6; ++i)
        pieces.push_back({part_path(work(), 0, i), &track, &track.media_segments[i], i, false});
    // Room in memory for one block of bytes.
    detail::PieceSink sink(files, pieces, true, nullptr, detail::kPieceChunkBytes);
    const auto joining = track_joining_path(work(), 0, "ts");
    sink.add_track(pieces.size(), joining);
    std::vector<std::string> bytes;
    for (std::uint32_t i = 0; i < 6; ++i)
        bytes.push_back(random_bytes(600'000 + 1'000 * i, 40 + i));
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(work()))
            out.insert(entry.path().filename().string());
        return out;
    };
    // The last pieces whole first, then the first one.
    for (std::size_t i = pieces.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sink.open(i));
        for (std::size_t at = 0; at < bytes[i].size(); at += detail::kPieceChunkBytes) {
            const std::size_t n = std::min(detail::kPieceChunkBytes, bytes[i].size() - at);
            detail::Chunk chunk = sink.take_chunk();
            std::memcpy(chunk.get(), bytes[i].data() + at, n);
            auto taken = sink.put(i, std::move(chunk), n);
            ASSERT_TRUE(taken) << to_string(taken.error());
            sink.give_chunk(std::move(*taken));
        }
        auto completed = sink.complete(i);
        ASSERT_TRUE(completed) << to_string(completed.error());
        if (i == 1) {
            EXPECT_EQ(names(), std::set<std::string>{std::string(detail::kSpillFileName)});
        }
    }
    auto finished = sink.finish(true);
    ASSERT_TRUE(finished) << to_string(finished.error());
    std::string whole;
    for (const auto& b : bytes)
        whole += b;
    EXPECT_TRUE(stream_testing::read_file(joining) == whole);
    EXPECT_EQ(names(), std::set<std::string>{joining.filename().string()});
    EXPECT_EQ(files.refused.load(), 1) << "only the probe's growing length";
}

// A disk that misplaces a block of what is written there: the joined track
// reads back other than it was written, and the run fails; the same stream
// on the same disk without the fault ends whole.
TEST_F(GrowsOnlyAtEndTest, AJoinedTrackTheDiskMisplacedFailsTheRun) {
    const TsTrack served(
        6, [](int) { return 800; }, [](int) { return 0; });
    context_.connections = 4;
    for (const bool swaps : {true, false}) {
        SCOPED_TRACE(swaps ? "misplaced" : "sound");
        std::filesystem::remove_all(work());
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        new_token();
        auto folder = WorkFolder::open(work());
        ASSERT_TRUE(folder);
        FatLikeFiles disk;
        disk.length_refusal = EPERM;
        disk.swaps_a_block = swaps;
        WorkFolderFiles files(*folder, disk);
        auto fetched = download_stream(context_, served.tracks(), work(), files, true);
        if (swaps) {
            ASSERT_FALSE(fetched) << "said whole";
            EXPECT_EQ(to_string(fetched.error()), to_string(stored_with_errors()));
        } else {
            ASSERT_TRUE(fetched) << to_string(fetched.error());
            EXPECT_TRUE(stream_testing::read_file(track_joining_path(work(), 0, "ts")) ==
                        served.whole());
        }
    }
}

// Fills the mounted image with one file until `left` bytes are free.
void fill_leaving(const FatMount& fat, std::uint64_t left) {
    const std::uint64_t free = std::filesystem::space(fat.path()).available;
    ASSERT_GE(free, left);
    std::ofstream filler(fat.path() / "filler.bin", std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (std::uint64_t rest = free - left; rest > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, block.size()));
        filler.write(block.data(), static_cast<std::streamsize>(n));
        rest -= n;
    }
    filler.close();
    ASSERT_TRUE(filler) << "the image took less than it said was free";
}

// A FAT drive that fills up while a stream is saved there: the disk is said
// full (fusefat refuses the write with EPERM, which reads "no permission").
TEST_F(FatStreamTest, AFullDriveIsSaidFull) {
    SKIP_WITHOUT_FAT(fat_);
    // Leave about 2 MB of the 64 MiB image free.
    fill_leaving(fat_, 2'000'000);
    // 16 pieces of 188 KB: 3 MB.
    const TsTrack served(
        16, [](int) { return 1000; }, [](int) { return 0; });
    const auto work = fat_.path() / ".rurov-t1";
    auto folder = WorkFolder::open(work);
    ASSERT_TRUE(folder);
    WorkFolderFiles files(*folder, *system_file_ops());
    auto fetched = download_stream(context_, served.tracks(), work, files, true);
    ASSERT_FALSE(fetched) << "a full disk took the stream";
    EXPECT_TRUE(is_disk_full(fetched.error())) << to_string(fetched.error());
    EXPECT_EQ(to_string(fetched.error()), "Ошибка записи файла: на диске не осталось места");
}

// A stream onto a drive filled to its last cluster is said to find the disk
// full, into the drive's root or into a folder still to be made there, and
// leaves nothing behind: fusefat refuses the work folder's mkdir with EPERM
// (and leaves an empty folder of that name).
TEST_F(FatStreamTest, AStreamOntoAFullDriveIsSaidFullAndLeavesNothing) {
    SKIP_WITHOUT_FAT(fat_);
    fill_leaving(fat_, 0);
    stream_testing::MediaServer server;
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        std::string body;
        for (int k = 0; k < 100; ++k)
            body += '\x47' + std::string(187, static_cast<char>('a' + i));
        names.push_back("s" + std::to_string(i) + ".ts");
        server.put("/hls/" + names.back(), std::move(body));
    }
    server.put("/hls/index.m3u8", stream_testing::playlist_of(names));
    core::HlsPlan plan;
    plan.playlist_url = server.url("/hls/index.m3u8");
    media::ToolPaths tools;
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.ffprobe = "/usr/bin/ffprobe";
    task_.selection.output = core::OutputFormat::original;
    for (const std::string folder : {"", "RUROV"}) {
        SCOPED_TRACE(folder);
        task_.output_path = (fat_.path() / folder / "Film.ts").string();
        new_token();
        auto placed = run_plan(context_, task_, plan, tools, *system_file_ops());
        ASSERT_FALSE(placed) << "placed as " << placed->string();
        EXPECT_EQ(to_string(placed.error()), "Ошибка записи файла: на диске не осталось места");
        EXPECT_EQ(fat_.names(), std::set<std::string>{"filler.bin"});
    }
}

}  // namespace
}  // namespace rurov::download::testing
