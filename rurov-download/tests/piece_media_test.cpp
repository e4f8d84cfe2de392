// A piece that a server answers with something other than its media (a page
// of a CDN or a login wall, a playlist's text, an empty 200) may be a
// passing fault: it is fetched again twice, a few seconds apart, and when it
// stays so the download fails at once naming the piece, with none of those
// bytes in any file. Real HLS (MPEG-TS, fragmented MP4, AES-128, sound in a
// rendition of its own) and DASH (fragmented MP4, WebM) that Debian's ffmpeg
// writes, served by a local server and downloaded by a real download manager
// on a clock whose waits pass at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "manual_clock.hpp"
#include "real_streams_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;
using stream_testing::write_file;

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><title>Access denied</title></head>"
    "<body><h1>Access denied</h1><p>You don't have permission to access this "
    "resource.</p></body></html>\n";

// The hash of every decoded video frame, in order.
std::vector<std::string> video_frames(const std::filesystem::path& file) {
    std::istringstream lines(
        run_shell("ffmpeg -v error -i " + quote(file) + " -map 0:v:0 -f framemd5 - 2>/dev/null"));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// One stream as the server lays it out: its playlist or manifest, and the
// served paths of its pieces in track order (the init segment first).
struct Layout {
    std::string name;
    std::string index;
    std::vector<std::string> pieces;
    std::vector<std::string> frames;  // of the source it was cut from
    bool init = false;                // pieces[0] is the init segment

    // What a kept layout is kept by.
    auto fields() { return std::tie(name, index, pieces, frames, init); }
    auto fields() const { return std::tie(name, index, pieces, frames, init); }

    // The served path of media piece `n`, counted from 1.
    const std::string& media_piece(std::size_t n) const { return pieces[n - 1 + (init ? 1 : 0)]; }
    std::size_t media_pieces() const { return pieces.size() - (init ? 1 : 0); }
};

// Four seconds of picture (100 frames in one-second segments), written once
// as HLS MPEG-TS, HLS fragmented MP4, HLS AES-128, DASH and DASH WebM.
class Media : public stream_testing::ServedMedia {
  public:
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        const auto& d = dir_.path();
        const std::string picture =
            "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v libx264 -preset ultrafast "
            "-g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p";
        const std::string hls = "-f hls -hls_time 1 -hls_playlist_type vod";
        for (const char* sub : {"ts", "fmp4", "aes", "dash", "webm", "snd"})
            std::filesystem::create_directories(d / sub);
        write_file(d / "aes/key.bin", "0123456789abcdef");
        write_file(d / "aes.keyinfo", "key.bin\n" + (d / "aes/key.bin").string() + "\n");
        ok_ =
            stream_testing::run_ffmpeg({picture, quote(d / "source.mp4")}) &&
            stream_testing::run_ffmpeg({"-i", quote(d / "source.mp4"), "-c copy", hls,
                                        "-hls_segment_filename", quote(d / "ts/t%03d.ts"),
                                        quote(d / "ts/index.m3u8")}) &&
            stream_testing::run_ffmpeg({"-i", quote(d / "source.mp4"), "-c copy", hls,
                                        "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4",
                                        "-hls_segment_filename", quote(d / "fmp4/f%03d.m4s"),
                                        quote(d / "fmp4/index.m3u8")}) &&
            stream_testing::run_ffmpeg({"-i", quote(d / "source.mp4"), "-c copy", hls,
                                        "-hls_key_info_file", quote(d / "aes.keyinfo"),
                                        "-hls_segment_filename", quote(d / "aes/e%03d.ts"),
                                        quote(d / "aes/index.m3u8")}) &&
            stream_testing::run_ffmpeg(
                {"-i", quote(d / "source.mp4"), "-c copy",
                 "-f dash -seg_duration 1 -use_template 1 -use_timeline 1",
                 "-init_seg_name init.m4s -media_seg_name 'c-$Number%05d$.m4s'",
                 quote(d / "dash/manifest.mpd")}) &&
            stream_testing::run_ffmpeg(
                {"-f lavfi -i testsrc=size=160x120:rate=25:duration=4",
                 "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25 -keyint_min 25",
                 quote(d / "source.webm")}) &&
            stream_testing::run_ffmpeg(
                {"-i", quote(d / "source.webm"), "-c copy",
                 "-f dash -dash_segment_type webm -seg_duration 1 -use_template 1",
                 "-use_timeline 1 -init_seg_name init.webm",
                 "-media_seg_name 'c-$Number%05d$.webm'", quote(d / "webm/manifest.mpd")}) &&
            // Four seconds of sound in a rendition of its own, fragmented MP4.
            stream_testing::run_ffmpeg(
                {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:a aac", hls,
                 "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4", "-hls_segment_filename",
                 quote(d / "snd/a%03d.m4s"), quote(d / "snd/index.m3u8")});
        if (!ok_)
            return;
        const auto h264 = video_frames(d / "source.mp4");
        const auto vp9 = video_frames(d / "source.webm");
        for (const char* sub : {"ts", "fmp4", "aes", "dash", "webm", "snd"}) {
            for (const auto& entry : std::filesystem::directory_iterator(d / sub))
                files_["/" + std::string(sub) + "/" + entry.path().filename().string()] =
                    read_file(entry.path());
        }
        // The MPEG-TS picture with the sound beside it.
        files_["/master.m3u8"] =
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,"
            "AUTOSELECT=YES,URI=\"snd/index.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,CODECS=\"avc1.42c00c,"
            "mp4a.40.2\",AUDIO=\"aud\"\nts/index.m3u8\n";
        layouts_ = {
            {"HLS MPEG-TS", "/ts/index.m3u8", pieces_of("/ts/", "t", ""), h264},
            {"HLS fragmented MP4", "/fmp4/index.m3u8", pieces_of("/fmp4/", "f", "init.mp4"), h264,
             true},
            {"HLS AES-128", "/aes/index.m3u8", pieces_of("/aes/", "e", ""), h264},
            {"DASH", "/dash/manifest.mpd", pieces_of("/dash/", "c-", "init.m4s"), h264, true},
            {"DASH WebM", "/webm/manifest.mpd", pieces_of("/webm/", "c-", "init.webm"), vp9, true},
        };
        sound_ = {"HLS sound apart", "/master.m3u8", pieces_of("/snd/", "a", "init.mp4"), {}, true};
        for (const auto& layout : layouts_)
            ok_ = ok_ && layout.media_pieces() >= 4 && layout.frames.size() == 100;
        ok_ = ok_ && sound_.media_pieces() >= 4;
    }

    // As kept, with its layouts.
    Media(stream_testing::MediaFolder folder, stream_testing::MediaRecord& record)
        : ServedMedia(std::move(folder), record) {
        record.take(layouts_);
        record.take(sound_);
    }
    void keep(stream_testing::MediaRecord& record) const {
        ServedMedia::keep(record);
        record.put(layouts_);
        record.put(sound_);
    }

    const std::vector<Layout>& layouts() const { return layouts_; }
    // The sound rendition beside the MPEG-TS picture: its index is the
    // master's, its pieces the sound's.
    const Layout& sound() const { return sound_; }

  private:
    // The served paths under `folder` whose names start with `prefix`, in
    // name order, after `init` when there is one.
    std::vector<std::string> pieces_of(const std::string& folder, const std::string& prefix,
                                       const std::string& init) const {
        std::vector<std::string> pieces;
        if (!init.empty())
            pieces.push_back(folder + init);
        for (const auto& [path, body] : files_) {
            if (path.starts_with(folder + prefix))
                pieces.push_back(path);
        }
        return pieces;
    }

    std::vector<Layout> layouts_;
    Layout sound_;
};

// What the server answers in place of one piece.
enum class Fault { page, playlist, empty, missing };

class PieceMediaTest : public stream_testing::RealStreamsTest<Media> {
  protected:
    void SetUp() override {
        RealStreamsTest::SetUp();
        server_.before = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (req.path != faulty_ || answered_ >= faulty_times_)
                return false;
            ++answered_;
            res.status = 200;
            switch (fault_) {
                case Fault::page:
                    res.set_content(std::string(kPage), "text/html");
                    break;
                case Fault::playlist:
                    res.set_content(playlist_, "application/vnd.apple.mpegurl");
                    break;
                case Fault::empty:
                    res.set_content("", "application/octet-stream");
                    break;
                case Fault::missing:
                    res.status = 404;
                    res.set_content(std::string(kPage), "text/html");
                    break;
            }
            return true;
        };
        use_virtual_time();
    }

    // A manager with the real retry base whose waits (between fetches and
    // between runs) pass at once on a clock of their own: how long the user
    // waits is read off that clock.
    void use_virtual_time() {
        const auto folder = dir_ / "virtual";
        auto pool = db::open_database(folder / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        auto client = http::Client::create({});
        ASSERT_TRUE(client);
        store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        auto services =
            testing::manager_services(*client, store_, std::make_shared<DownloadRunner>(),
                                      std::make_shared<testing::FoundTools>());
        services.clock = clock_;
        manager_ = DownloadManager::create(std::move(services), core::Settings{});
        manager_->start_scheduler();
    }

    // The waits of the downloads so far.
    std::chrono::nanoseconds waited() { return clock_->now() - Clock::Instant{}; }

    // The next `times` requests for `path` get `fault`.
    void break_piece(const std::string& path, Fault fault, int times, const Layout& layout) {
        std::lock_guard lock(mutex_);
        faulty_ = path;
        fault_ = fault;
        faulty_times_ = times;
        answered_ = 0;
        playlist_ = media_->files().at(layout.index);
    }

    // Whether any file below the download folder (the work folder included)
    // holds a byte run of what the server put in a piece's place.
    bool kept_anywhere(std::string_view what) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dir_ / "downloads", ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file() && read_file(it->path()).find(what) != std::string::npos)
                return true;
        }
        return false;
    }

    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(true);
    std::mutex mutex_;
    std::string faulty_;
    Fault fault_ = Fault::page;
    int faulty_times_ = 0;
    int answered_ = 0;
    std::string playlist_;
};

// A page, a playlist or nothing in the third media piece's place on every
// request: the piece is fetched three times in all, a few seconds apart, and
// the download fails at once naming it, without another run of the job;
// nothing is joined or placed, and none of those bytes is kept.
TEST_F(PieceMediaTest, APieceThatStaysNoMediaFailsTheDownloadInSecondsNamingIt) {
    struct Case {
        Fault fault;
        std::string reason;
        std::string marker;  // found in the served bytes, never in a saved file
    };
    const Case cases[] = {
        {Fault::page, "сервер прислал текст (страницу или список) вместо видео или звука",
         "Access denied"},
        {Fault::playlist, "сервер прислал текст (страницу или список) вместо видео или звука", ""},
        {Fault::empty, "сервер прислал пустую часть", ""},
    };
    for (const auto& layout : media_->layouts()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(layout.name + ", " + c.reason);
            const std::string& third = layout.media_piece(3);
            break_piece(third, c.fault, 1'000'000, layout);
            server_.clear_log();
            const auto started = waited();
            const auto task = download_first_row(layout.index, core::OutputFormat::original);
            ASSERT_EQ(task.status, core::TaskStatus::failed);
            EXPECT_EQ(
                task.error.value_or(""),
                "видео: часть 3 из " + std::to_string(layout.media_pieces()) + ": " + c.reason);
            EXPECT_EQ(server_.hits(third), 3);
            EXPECT_LE(waited() - started, 30s);
            EXPECT_FALSE(std::filesystem::exists(task.output_path));
            for (const auto& entry : std::filesystem::directory_iterator(dir_ / "downloads")) {
                EXPECT_TRUE(entry.path().filename().string().starts_with(".rurov-"))
                    << entry.path();
            }
            if (c.fault == Fault::playlist) {
                EXPECT_FALSE(kept_anywhere(media_->files().at(layout.index).substr(0, 16)));
            } else if (!c.marker.empty()) {
                EXPECT_FALSE(kept_anywhere(c.marker));
            }
        }
    }
}

// A piece refused for what came in its place, or for an HTTP error, is
// named by its track and its place among that track's media pieces: the
// init segment is not counted, and sound in a rendition of its own is the
// sound's.
TEST_F(PieceMediaTest, AFailedPieceIsNamedByItsTrackAndMediaPlace) {
    const Layout& ts = media_->layouts()[0];
    const Layout& fmp4 = media_->layouts()[1];
    const Layout& dash = media_->layouts()[3];
    const Layout& sound = media_->sound();
    const std::string page = ": сервер прислал текст (страницу или список) вместо видео или звука";
    const std::string missing = ": сервер ответил ошибкой HTTP 404";
    const auto of = [](const Layout& layout) { return std::to_string(layout.media_pieces()); };
    struct Case {
        const Layout* layout;
        std::string piece;
        Fault fault;
        std::string error;
    };
    const Case cases[] = {
        {&ts, ts.media_piece(3), Fault::page, "видео: часть 3 из " + of(ts) + page},
        {&ts, ts.media_piece(3), Fault::missing, "видео: часть 3 из " + of(ts) + missing},
        {&fmp4, fmp4.media_piece(3), Fault::page, "видео: часть 3 из " + of(fmp4) + page},
        {&fmp4, fmp4.media_piece(1), Fault::missing, "видео: часть 1 из " + of(fmp4) + missing},
        {&fmp4, fmp4.pieces[0], Fault::page, "видео: секция инициализации" + page},
        {&dash, dash.pieces[0], Fault::missing, "видео: секция инициализации" + missing},
        {&sound, sound.media_piece(2), Fault::page, "звук: часть 2 из " + of(sound) + page},
        {&sound, sound.media_piece(2), Fault::missing, "звук: часть 2 из " + of(sound) + missing},
        {&sound, sound.pieces[0], Fault::missing, "звук: секция инициализации" + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout->name + ", " + c.piece);
        break_piece(c.piece, c.fault, 1'000'000, *c.layout);
        server_.clear_log();
        const auto task = download_first_row(c.layout->index, core::OutputFormat::original);
        ASSERT_EQ(task.status, core::TaskStatus::failed);
        EXPECT_EQ(task.error.value_or(""), c.error);
        EXPECT_EQ(server_.hits(c.piece), c.fault == Fault::missing ? 1 : 3);
    }
}

// A page, a playlist or nothing on the third media piece's first request
// (or a page on its first two): fetched again a moment later, the download
// completes with every frame of the source.
TEST_F(PieceMediaTest, APieceThatIsNoMediaOnceIsFetchedAgain) {
    const std::pair<Fault, int> faults[] = {
        {Fault::page, 1}, {Fault::playlist, 1}, {Fault::empty, 1}, {Fault::page, 2}};
    for (const auto& layout : media_->layouts()) {
        for (const auto& [fault, times] : faults) {
            SCOPED_TRACE(layout.name + ", fault " + std::to_string(static_cast<int>(fault)) +
                         " answered " + std::to_string(times) + " times");
            const std::string& third = layout.media_piece(3);
            break_piece(third, fault, times, layout);
            server_.clear_log();
            const auto started = waited();
            const auto task = download_first_row(layout.index, core::OutputFormat::original);
            ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
            EXPECT_EQ(server_.hits(third), times + 1);
            EXPECT_LE(waited() - started, 30s);
            EXPECT_TRUE(video_frames(task.output_path) == layout.frames)
                << "the saved frames differ from the source's";
            EXPECT_FALSE(kept_anywhere("Access denied"));
        }
    }
}

}  // namespace
}  // namespace rurov::download
