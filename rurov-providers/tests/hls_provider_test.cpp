/*
 * Checks the analysis, parsing and planning of HLS streams against a local HTTP server, from
 * playlists that ffmpeg encodes and from playlists written by hand. HlsProviderTest shares one
 * FfmpegHls for the whole suite: it encodes the media, serves the directory and counts requests
 * under a mutex, and tests add further playlists to that directory. As the counters outlive a
 * test, each check takes a reading before the analysis and compares the difference, or resets the
 * peak first. HlsPlanTest has a server for each test whose master playlist is a string that the
 * test may replace between calls. The unit tests at the end call the helper functions directly and
 * make no requests.
 */
#include "rurov/providers/hls_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <utility>

#include "rurov/core/engine.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::providers {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps segment bytes and lengths exact, which the byte-range test relies on when it
// compares a file's size. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// HLS made by Debian's ffmpeg once for the whole suite: a master playlist with
// two renditions and an audio group, an AES-128 stream, an fMP4 stream, a
// single-file stream with byte ranges and a live playlist.
class FfmpegHls {
  public:
    // The files are made before the server starts, so no request can meet a half-written playlist.
    // The order within is key files, then five ffmpeg runs, then the handler, then start().
    FfmpegHls() {
        const std::string d = dir_.path().string();
        // At 25 frames a second, the x264 option -g 25 puts a key frame at each second. ffmpeg
        // cuts HLS segments at key frames, so -hls_time 1 can be met and three seconds of picture
        // give several segments.
        const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 ";
        const std::string x264 = "-c:v libx264 -preset ultrafast -g 25 ";
        const std::string hls = "-f hls -hls_time 1 ";
        {
            std::ofstream key(dir_ / "key.bin", std::ios::binary);
            // An AES-128 key is 16 raw bytes, so the text has exactly 16 characters and no
            // newline.
            key << "0123456789abcdef";
            std::ofstream info(dir_ / "keyinfo");
            // ffmpeg reads three lines here: the key URI to put in the playlist, the path to read
            // the key from, and the IV in hex. The URI is relative, so it resolves beside the
            // playlist, and ReaderMatchesWhatFfmpegWrote expects this very IV.
            info << "key.bin\n"
                 << (dir_ / "key.bin").string() << "\n00112233445566778899aabbccddeeff\n";
        }
        // The cd lets ffmpeg use bare file names, so the playlists hold relative URIs that resolve
        // on whatever address the server gets. The video is mapped twice, once for each size, and
        // the audio once. In the file names %v becomes the stream's index or its name, which gives
        // m_0, m_1 and m_English; the tests ask for these names.
        run("cd '" + d + "' && ffmpeg -nostdin -hide_banner -loglevel error " + src +
            "-f lavfi -i sine=frequency=440:duration=3 -map 0:v -map 0:v -map 1:a " + x264 +
            "-c:a aac -b:a 64k -filter:v:0 scale=320:240 -b:v:0 300k -filter:v:1 scale=160:120 "
            "-b:v:1 100k "
            "-var_stream_map 'v:0,agroup:aud v:1,agroup:aud "
            "a:0,agroup:aud,language:en,name:English' "
            "-master_pl_name master.m3u8 " +
            hls + "-hls_playlist_type vod -hls_segment_filename 'm_%v_%03d.ts' 'm_%v.m3u8'");
        run("cd '" + d + "' && ffmpeg -nostdin -hide_banner -loglevel error " + src + x264 + hls +
            "-hls_playlist_type vod -hls_key_info_file keyinfo aes.m3u8");
        run("cd '" + d + "' && ffmpeg -nostdin -hide_banner -loglevel error " + src + x264 + hls +
            "-hls_playlist_type vod -hls_segment_type fmp4 -hls_fmp4_init_filename fmp4_init.mp4 "
            "-hls_segment_filename 'fmp4_%d.m4s' fmp4.m3u8");
        // All segments land in single.ts, and the playlist tells them apart by byte range.
        run("cd '" + d + "' && ffmpeg -nostdin -hide_banner -loglevel error " + src + x264 + hls +
            "-hls_playlist_type vod -hls_flags single_file single.m3u8");
        // Without the end tag the playlist reads as a broadcast still running, which is what
        // LivePlaylistIsRefused needs.
        run("cd '" + d + "' && ffmpeg -nostdin -hide_banner -loglevel error " + src + x264 + hls +
            "-hls_list_size 0 -hls_flags omit_endlist live.m3u8");

        // Runs on the server's threads, several at a time. The pattern matches the path without
        // the query, so "aes.m3u8?n=3" serves aes.m3u8: tests add queries to turn one file into
        // many distinct URLs.
        srv_.server().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Stands outside the locked block because its constructor and destructor take the same
            // mutex, which is not recursive; inside the block it would deadlock.
            const Serving serving(*this);
            {
                std::unique_lock lock(mutex_);
                auto referer = req.headers.find("Referer");
                // Keeps the last request's value for each path; a request without the header
                // overwrites an earlier one with an empty string.
                referers_[req.path] = referer == req.headers.end() ? "" : referer->second;
                ++requests_;
                // A request marked "meet" waits (up to 5 s) until the number
                // of them set by meet() has arrived, counting how many are
                // answered at once.
                // A request marked "silent" gets no answer until speak().
                if (req.has_param("silent"))
                    spoken_.wait_for(lock, std::chrono::seconds(60), [&] { return speak_; });
                if (req.has_param("meet")) {
                    // arrived_ only grows until the next meet(), while meeting_ falls as requests
                    // leave. With meet_ at 3 the third arrival releases all three, and a late
                    // waker still sees arrived_ >= 3 though others have gone. Later requests pass
                    // at once.
                    ++arrived_;
                    most_met_ = std::max(most_met_, ++meeting_);
                    met_.notify_all();
                    // The wait releases the mutex, so the other requests can get in and be
                    // counted. If too few come, the timeout lets this one go on, and most_met_
                    // shows the shortfall.
                    met_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= meet_; });
                    --meeting_;
                }
            }
            const fs::path file = dir_ / std::string(req.matches[1]);
            if (std::string(req.matches[1]).find("..") != std::string::npos ||
                !fs::is_regular_file(file)) {
                // Tests use a name that was never written, such as missing.m3u8, to get a playlist
                // that cannot be read.
                res.status = 404;
                return;
            }
            std::string type = "application/octet-stream";
            if (file.extension() == ".m3u8")
                type = "application/vnd.apple.mpegurl";
            if (file.extension() == ".ts")
                type = "video/mp2t";
            res.set_content(read_file(file), type);
        });
        srv_.start();
    }

    // Releases handlers still held by a "silent" request, which could otherwise keep a server
    // thread for up to 60 seconds.
    ~FfmpegHls() { speak(); }
    // The request handler holds this object's address, so it must not be copied.
    FfmpegHls(const FfmpegHls&) = delete;
    FfmpegHls& operator=(const FfmpegHls&) = delete;

    // Stops the whole test program when the command fails, since the suite has nothing to serve
    // without its files. The failure is recorded first so that the log names the command.
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg failed: " << command;
            std::abort();
        }
    }

    // The name may carry a query, as it is appended unchanged.
    std::string url(std::string_view name) const { return srv_.url("/" + std::string(name)); }
    std::string file(std::string_view name) const { return read_file(dir_ / std::string(name)); }
    // The lookup inserts an empty string for an unknown path, so a path never requested and one
    // requested without a Referer give the same answer.
    std::string referer(const std::string& path) {
        std::lock_guard lock(mutex_);
        return referers_[path];
    }
    // Requests served so far, to all paths.
    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The most requests served at once since the last call.
    std::size_t most_in_flight() {
        std::lock_guard lock(mutex_);
        // Reading also resets the peak. A test therefore calls this once before the analysis, to
        // drop what earlier tests left, and once after it.
        return std::exchange(most_in_flight_, 0);
    }
    // Makes "meet" requests wait for `count` of them; gives the most that
    // were waiting at once since the last call.
    std::size_t meet(std::size_t count) {
        std::lock_guard lock(mutex_);
        // A count of 0 makes the wait condition true at once, so meet(0) both reads the peak and
        // ends the waiting.
        meet_ = count;
        // Without this reset, arrivals from an earlier meeting would count towards the new one and
        // release it too soon.
        arrived_ = 0;
        return std::exchange(most_met_, 0);
    }
    // Answers the "silent" requests, now and from now on.
    void speak() {
        {
            // The flag changes under the mutex so that a handler cannot check it, miss the
            // notification and then sleep. It is never cleared, so after the first speak() the
            // suite has no silent requests any more.
            std::lock_guard lock(mutex_);
            speak_ = true;
        }
        spoken_.notify_all();
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next request can read it. An existing file of that name is replaced.
    void write(std::string_view name, std::string_view text) const {
        std::ofstream(dir_ / std::string(name), std::ios::binary) << text;
    }

    // The segment durations that ffmpeg wrote, summed as the analysis sums them.
    double duration_of(std::string_view playlist) const {
        // Each value is read as a float and then widened, because EXPECT_DOUBLE_EQ allows only a
        // few units in the last place. "1.040000" read this way is about 1.03999996, and reading
        // it as a double would give 1.04 and a different sum.
        double sum = 0;
        std::istringstream in(file(playlist));
        for (std::string line; std::getline(in, line);) {
            // The tag with its colon has 8 characters, so substr(8) starts at the number, and stof
            // stops at the comma after it.
            if (line.starts_with("#EXTINF:"))
                sum += static_cast<double>(std::stof(line.substr(8)));
        }
        return sum;
    }

  private:
    // Counts a request as served from its start to its answer.
    class Serving {
      public:
        // The peak is updated on entry, as only a new request can raise it.
        explicit Serving(FfmpegHls& hls) : hls_(hls) {
            std::lock_guard lock(hls_.mutex_);
            hls_.most_in_flight_ = std::max(hls_.most_in_flight_, ++hls_.in_flight_);
        }
        // Runs on each return from the handler, the 404 included, so the count cannot drift
        // upwards.
        ~Serving() {
            std::lock_guard lock(hls_.mutex_);
            --hls_.in_flight_;
        }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

      private:
        FfmpegHls& hls_;
    };

    // Declared before the server, so the directory is removed only after the server object is
    // gone.
    testing::TempDir dir_;
    testing::HttpServer srv_;
    // Guards the map, the counters and the flag below: handlers change them on server threads
    // while a test reads them from its own.
    std::mutex mutex_;
    // Last Referer by request path, with the leading slash and without the query.
    std::map<std::string, std::string> referers_;
    std::size_t requests_ = 0;
    std::condition_variable met_;
    // How many "meet" requests must arrive before the waiting ones are answered.
    std::size_t meet_ = 0;
    // "meet" requests since the last meet(), including those already answered.
    std::size_t arrived_ = 0;
    // "meet" requests waiting at this moment.
    std::size_t meeting_ = 0;
    std::size_t most_met_ = 0;
    std::condition_variable spoken_;
    bool speak_ = false;
    std::size_t in_flight_ = 0;
    // Peak of in_flight_ since most_in_flight() was last called.
    std::size_t most_in_flight_ = 0;
};

// A master playlist's line for a variant of `size` at `bandwidth`.
std::string inf(std::string_view size, int bandwidth) {
    // Ends with a newline because the variant's URI must be the next line; callers append it
    // directly. CODECS names both video and audio. For example, inf("160x120", 500000) describes
    // the variant that the analysis calls v160x120-500000.
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) +
           ",RESOLUTION=" + std::string(size) + ",CODECS=\"avc1.42c00d,mp4a.40.2\"\n";
}

// The server and its files are shared by the suite, while the engine is new for each test. Files
// written by a test stay for the later ones, so each test uses playlist names of its own.
class HlsProviderTest : public ::testing::Test {
  protected:
    // Done once for the suite because the constructor runs ffmpeg five times.
    static void SetUpTestSuite() { hls_ = new FfmpegHls(); }
    static void TearDownTestSuite() {
        delete hls_;
        hls_ = nullptr;
    }

    void SetUp() override {
        engine_ =
            std::make_unique<core::Engine>(make_provider_registry(build_provider_clients(true)),
                                           std::string(http::kUserAgent), nullptr, true);
    }

    // A page given here is expected to reach the server as the Referer header; without one the
    // request names no page.
    core::AnalysisRequest request(std::string_view name,
                                  std::optional<std::string> page = std::nullopt) {
        auto r = core::build_request(hls_->url(name), page, true);
        EXPECT_TRUE(r);
        return *r;
    }

    static FfmpegHls* hls_;
    std::unique_ptr<core::Engine> engine_;
};

FfmpegHls* HlsProviderTest::hls_ = nullptr;

TEST_F(HlsProviderTest, MasterWithRenditionsAndAudioGroup) {
    auto req = request("master.m3u8", "https://page.example/watch");
    auto info = engine_->analyze(req);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->provider, "hls");
    EXPECT_EQ(info->source_url, hls_->url("master.m3u8"));
    EXPECT_TRUE(info->protection.is_clear());
    // The probe variant is the tallest: its playlist gives duration and container.
    EXPECT_DOUBLE_EQ(*info->duration_secs, hls_->duration_of("m_0.m3u8"));
    // Four: the two video sizes, the audio stream as a variant, and the audio rendition, which the
    // analysis appends after the variants.
    ASSERT_EQ(info->variants.size(), 4u);
    const auto& top = info->variants[0];
    // The id goes on with the bandwidth, which ffmpeg works out itself, so only the part up to it
    // is fixed.
    EXPECT_TRUE(top.id.starts_with("v320x240-")) << top.id;
    // The sound lies in a separate audio group, so the variant alone has picture only.
    EXPECT_EQ(top.kind, core::VariantKind::video_only);
    EXPECT_EQ(top.container, core::Container::ts);
    EXPECT_EQ(top.resolution, (core::Resolution{320, 240}));
    EXPECT_TRUE(top.codecs && top.codecs->starts_with("avc1.")) << top.codecs.value_or("");
    EXPECT_TRUE(info->variants[1].id.starts_with("v160x120-"));
    EXPECT_EQ(info->variants[2].kind,
              core::VariantKind::audio_only);  // ffmpeg lists the audio stream as a variant too
    // No resolution is stated for an audio stream, so nothing stands between the "v" and the
    // hyphen.
    EXPECT_TRUE(info->variants[2].id.starts_with("v-"));
    ASSERT_EQ(info->audio_tracks.size(), 1u);
    EXPECT_EQ(info->audio_tracks[0].language, "en");
    EXPECT_EQ(info->variants[3].id, info->audio_tracks[0].id);
    EXPECT_EQ(info->variants[3].kind, core::VariantKind::audio_only);
    // The page reached the server as Referer.
    EXPECT_EQ(hls_->referer("/master.m3u8"), "https://page.example/watch");
    EXPECT_EQ(hls_->referer("/m_0.m3u8"), "https://page.example/watch");

    // No audio track is chosen, so the plan must find the rendition through the variant's audio
    // group.
    core::Selection pick{top.id, std::nullopt, core::OutputFormat::original};
    auto plan = engine_->plan(req, *info, pick);
    ASSERT_TRUE(plan) << plan.error().text();
    const auto& hls = std::get<core::HlsPlan>(*plan);
    EXPECT_EQ(hls.playlist_url, hls_->url("m_0.m3u8"));
    EXPECT_EQ(hls.audio_playlist_url, hls_->url("m_English.m3u8"));
    // Two playlists have to be joined into one file, so "original" turns into a real container,
    // mp4.
    EXPECT_EQ(hls.merge_output, core::OutputFormat::mp4);
    EXPECT_EQ(hls.headers, (core::Headers{{"Referer", "https://page.example/watch"}}));

    // A rendition's id can stand in the variant's place. Its playlist then becomes the main one
    // and there is nothing to join.
    core::Selection audio_only{info->audio_tracks[0].id, std::nullopt, core::OutputFormat::m4a};
    auto audio_plan = engine_->plan(req, *info, audio_only);
    ASSERT_TRUE(audio_plan) << audio_plan.error().text();
    EXPECT_EQ(std::get<core::HlsPlan>(*audio_plan).playlist_url, hls_->url("m_English.m3u8"));
    EXPECT_FALSE(std::get<core::HlsPlan>(*audio_plan).audio_playlist_url);
}

// Every variant, and every audio rendition, carries the protection its own
// playlist declares: a master with one AES-128 variant and clear ones marks
// that one alone, whichever the probe is.
TEST_F(HlsProviderTest, EachVariantCarriesItsOwnProtection) {
    // The counter runs over the whole suite, so only the difference belongs to this analysis.
    const std::size_t before = hls_->requests();
    auto plain = engine_->analyze(request("master.m3u8"));
    ASSERT_TRUE(plain) << plain.error().text();
    // The master, then each playlist it names once: the probe, the other
    // video variant and the audio (listed both as a variant and a rendition).
    EXPECT_EQ(hls_->requests() - before, 4u);
    for (const auto& v : plain->variants)
        EXPECT_EQ(v.protection, core::Protection(core::Protection::Clear{})) << v.id;

    // A Widevine key in place of ffmpeg's AES-128 key line.
    std::string drm = hls_->file("aes.m3u8");
    const auto key = drm.find("#EXT-X-KEY:");
    ASSERT_NE(key, std::string::npos);
    // The replaced stretch ends before the newline, which leaves the next tag on its own line.
    drm.replace(key, drm.find('\n', key) - key,
                "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\","
                "KEYFORMAT=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"");
    hls_->write("widevine.m3u8", drm);
    // The encrypted variant is the tallest, so it is the probe and the
    // media's protection is its.
    hls_->write("mixed.m3u8",
                "#EXTM3U\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Locked\",URI=\"aes.m3u8?r=1\"\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Open\",URI=\"single.m3u8?r=2\"\n" +
                    inf("160x120", 500000) + "single.m3u8\n" + inf("320x240", 900000) +
                    "aes.m3u8\n" + inf("160x120", 400000) + "fmp4.m3u8\n" + inf("160x120", 300000) +
                    "missing.m3u8\n" + inf("160x120", 200000) + "widevine.m3u8\n");
    const std::size_t start = hls_->requests();
    auto info = engine_->analyze(request("mixed.m3u8"));
    ASSERT_TRUE(info) << info.error().text();
    // One master, five variant playlists and two audio renditions. The missing and the Widevine
    // playlists count too, since they are requested before they fail. The ?r= queries make the
    // renditions' URLs differ from the variants' URLs; a URL named twice is read once, as the
    // first part of this test shows.
    EXPECT_EQ(hls_->requests() - start, 1u + 5u + 2u);
    EXPECT_TRUE(info->protection.is_aes128());  // from the probe, as before
    // In the order of the result, not of the playlist: the 320x240 variant is listed second but
    // comes first, and the renditions follow the variants. The double hyphen in "a-aud--Locked" is
    // where the language would stand. An empty optional means that the protection is unknown,
    // which is distinct from Clear.
    const std::pair<std::string, std::optional<core::Protection>> expected[] = {
        {"v320x240-900000", core::Protection::Aes128{}},
        {"v160x120-500000", core::Protection::Clear{}},
        {"v160x120-400000", core::Protection::Clear{}},
        {"v160x120-300000", std::nullopt},  // not found: nothing of its own
        {"v160x120-200000", std::nullopt},  // DRM: refused, nothing of its own
        {"a-aud--Locked", core::Protection::Aes128{}},
        {"a-aud--Open", core::Protection::Clear{}},
    };
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(info->variants.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(info->variants[i].id, expected[i].first);
        EXPECT_EQ(info->variants[i].protection, expected[i].second) << expected[i].first;
    }
    // The variant's protection survives the trip through the page.
    auto back = core::read_media_info(*json::parse(core::write_media_info(*info)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *info);

    // Up to 32 variants every playlist is read; beyond, only those of
    // variants that read alike, and a bounded number of them.
    struct Crowd {
        // Variants with the same size and bandwidth, differing only in their URI.
        int alike;
        // Variants that each have a bandwidth of their own.
        int apart;
        // Requests expected for the whole analysis, the master included.
        std::size_t requests;
        // Variants expected to carry the AES-128 protection read from their playlist.
        std::size_t marked;
    };
    // 32 + 0 and 2 + 30 both make 32 variants, so each playlist is read: 1 + 32 requests, 32
    // marked. 30 + 3 makes 33, over the limit: the requests are the master, the probe and eight
    // more of the alike ones, 2 + 8, so 1 + 8 variants are marked. The three that stand apart are
    // not read.
    for (const Crowd c :
         {Crowd{32, 0, 1 + 32, 32}, Crowd{30, 3, 2 + 8, 1 + 8}, Crowd{2, 30, 1 + 32, 32}}) {
        std::string many = "#EXTM3U\n";
        for (int i = 0; i < c.apart; ++i)
            many += inf("160x120", 100000 + i) + "aes.m3u8?apart=" + std::to_string(i) + "\n";
        // These are the tallest, so the probe is one of them in each case. The ?n= query gives
        // each a URL of its own, so that each read shows up in the request count.
        for (int i = 0; i < c.alike; ++i)
            many += inf("320x240", 400000) + "aes.m3u8?n=" + std::to_string(i) + "\n";
        hls_->write("many.m3u8", many);
        const std::size_t from = hls_->requests();
        auto crowd = engine_->analyze(request("many.m3u8"));
        ASSERT_TRUE(crowd) << crowd.error().text();
        EXPECT_EQ(hls_->requests() - from, c.requests) << c.alike << "+" << c.apart;
        std::size_t marked = 0;
        for (const auto& v : crowd->variants)
            marked += v.protection == core::Protection(core::Protection::Aes128{}) ? 1 : 0;
        EXPECT_EQ(marked, c.marked) << c.alike << "+" << c.apart;
    }

    // The playlists are read several at once, never more than eight: a
    // server that answers none of the first three until all have asked
    // still answers each.
    std::string meeting = "#EXTM3U\n";
    // Twenty variants leave enough playlists to read for a breach of the limit of eight to show.
    for (int i = 0; i < 20; ++i)
        meeting += inf("160x120", 100000 + i) + "aes.m3u8?meet=1&n=" + std::to_string(i) + "\n";
    meeting += inf("320x240", 400000) + "aes.m3u8?probe=1\n";  // the probe, read before them
    hls_->write("meeting.m3u8", meeting);
    hls_->meet(3);
    // Called only to reset the peak; its result does not matter here.
    hls_->most_in_flight();
    auto met = engine_->analyze(request("meeting.m3u8"));
    ASSERT_TRUE(met) << met.error().text();
    // Playlists read one after another would each wait out the server's five seconds alone, and
    // the peak would be 1.
    EXPECT_GE(hls_->meet(0), 3u);
    EXPECT_LE(hls_->most_in_flight(), 8u);
    for (const auto& v : met->variants)
        EXPECT_EQ(v.protection, core::Protection(core::Protection::Aes128{})) << v.id;
}

// A variant playlist that never answers is given up after the few seconds
// each read has to itself, well within the time all reads share: the
// analysis answers with what the other playlists said.
TEST_F(HlsProviderTest, SilentVariantPlaylistDoesNotHoldTheAnalysis) {
    std::string master = "#EXTM3U\n";
    for (int i = 0; i < 4; ++i)
        master += inf("160x120", 100000 + i) + "aes.m3u8?n=" + std::to_string(i) + "\n";
    master += inf("160x120", 90000) + "aes.m3u8?silent=1\n";
    // The tallest variant is the probe, and it answers normally: the test is about a silent
    // playlist among the others.
    master += inf("320x240", 400000) + "aes.m3u8?probe=1\n";
    hls_->write("silent.m3u8", master);
    // The analysis runs on its own thread so that the test can stop waiting for it and report the
    // delay.
    auto analysis =
        std::async(std::launch::async, [&] { return engine_->analyze(request("silent.m3u8")); });
    // Twelve seconds is well short of the 60 for which the server holds the request, so an answer
    // in this time shows that the analysis gave up by itself.
    const bool answered = analysis.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
    // Must come before the assertion. If that returns early, the future's destructor waits for the
    // analysis to end, which could take until the server lets the request go.
    hls_->speak();
    ASSERT_TRUE(answered) << "the analysis waited for the silent playlist";
    const auto info = analysis.get();
    ASSERT_TRUE(info) << info.error().text();
    // Four ordinary variants, the silent one and the probe: an unreadable playlist does not remove
    // its variant.
    ASSERT_EQ(info->variants.size(), 6u);
    for (const auto& v : info->variants) {
        if (v.id == "v160x120-90000") {
            EXPECT_EQ(v.protection, std::nullopt);  // not read: nothing of its own
        } else {
            EXPECT_EQ(v.protection, core::Protection(core::Protection::Aes128{})) << v.id;
        }
    }
}

// A media playlist given directly has no list of variants, so the analysis makes up a single one,
// "v0", which carries the protection of the whole.
TEST_F(HlsProviderTest, MediaPlaylistsOfEachKind) {
    struct Case {
        std::string_view playlist;
        core::Container container;
        bool aes;
    };
    const Case cases[] = {
        {"aes.m3u8", core::Container::ts, true},
        {"fmp4.m3u8", core::Container::mp4, false},
        {"single.m3u8", core::Container::ts, false},
    };
    for (const auto& c : cases) {
        auto req = request(c.playlist);
        auto info = engine_->analyze(req);
        ASSERT_TRUE(info) << c.playlist << ": " << info.error().text();
        EXPECT_EQ(info->provider, "hls");
        ASSERT_EQ(info->variants.size(), 1u);
        EXPECT_EQ(info->variants[0].id, "v0");
        // A bare media playlist has no CODECS attribute to tell picture from sound, so it counts
        // as both, although these streams hold picture only.
        EXPECT_EQ(info->variants[0].kind, core::VariantKind::video_audio);
        EXPECT_EQ(info->variants[0].container, c.container) << c.playlist;
        EXPECT_EQ(info->protection.is_aes128(), c.aes) << c.playlist;
        EXPECT_EQ(info->variants[0].protection, info->protection) << c.playlist;
        EXPECT_DOUBLE_EQ(*info->duration_secs, hls_->duration_of(c.playlist));

        auto plan = engine_->plan(req, *info, {"v0", std::nullopt, core::OutputFormat::mkv});
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(std::get<core::HlsPlan>(*plan).playlist_url, hls_->url(c.playlist));
        // The chosen format is kept even though there is no second playlist to join.
        EXPECT_EQ(std::get<core::HlsPlan>(*plan).merge_output, core::OutputFormat::mkv);
    }
}

// Packed audio (RFC 8216 lets a playlist carry AAC, MP3, AC-3 and E-AC-3
// frames as they are) is sound alone, named with its codec, whatever the
// case of its pieces' extension or the query after it; the master's own
// CODECS stand where it states them.
TEST_F(HlsProviderTest, PackedAudioIsSoundAloneWithItsCodec) {
    struct Case {
        std::string_view extension;
        core::Container container;
        std::string_view codecs;
    };
    // The AAC extension does not tell which AAC profile is inside, so its codec stays the bare
    // "mp4a.40", while MP3 has a full name. Only MP3 has a container of its own here. The query
    // and the fragment check that the extension is taken from the path.
    const Case cases[] = {
        {"aac", core::Container::unknown, "mp4a.40"},
        {"mp3", core::Container::mp3, "mp4a.40.34"},
        {"ac3", core::Container::unknown, "ac-3"},
        {"AC3?token=1", core::Container::unknown, "ac-3"},
        {"ec3", core::Container::unknown, "ec-3"},
        {"eac3#t=0", core::Container::unknown, "ec-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        // The name comes from the case's index, as the extensions hold characters such as "?" that
        // would cut a URL short. The first case, AAC, thus becomes packed-0, which the last part
        // of this test uses again.
        const std::string base = "packed-" + std::to_string(&c - cases);
        // The sound files themselves are never written, so the kind and codec can only come from
        // the names in the playlist.
        hls_->write(base + ".m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nsound0." +
                                        std::string(c.extension) + "\n#EXTINF:2,\nsound1." +
                                        std::string(c.extension) + "\n#EXT-X-ENDLIST\n");
        // This master states neither CODECS nor RESOLUTION, so the variant's kind must come from
        // its playlist.
        hls_->write(base + "-master.m3u8",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n" + base + ".m3u8\n");
        for (const std::string& playlist : {base + ".m3u8", base + "-master.m3u8"}) {
            auto info = engine_->analyze(request(playlist));
            ASSERT_TRUE(info) << playlist << ": " << info.error().text();
            ASSERT_EQ(info->variants.size(), 1u) << playlist;
            EXPECT_EQ(info->variants[0].kind, core::VariantKind::audio_only) << playlist;
            EXPECT_EQ(info->variants[0].container, c.container) << playlist;
            EXPECT_EQ(info->variants[0].codecs, std::optional<std::string>(c.codecs)) << playlist;
        }
    }
    // The master's CODECS say more than the extension (here HE-AAC).
    hls_->write("packed-he-master.m3u8",
                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\npacked-0.m3u8\n");
    // Needs packed-0.m3u8 from the first pass of the loop. Its extension alone would give
    // "mp4a.40".
    auto info = engine_->analyze(request("packed-he-master.m3u8"));
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].kind, core::VariantKind::audio_only);
    EXPECT_EQ(info->variants[0].codecs, std::optional<std::string>("mp4a.40.5"));
}

TEST_F(HlsProviderTest, ReaderMatchesWhatFfmpegWrote) {
    // The playlist holds relative URIs, so the reader needs the address they were loaded from.
    const auto base = *url::Url::parse(hls_->url("single.m3u8"));
    auto single = parse_playlist(hls_->file("single.m3u8"), base);
    ASSERT_TRUE(single);
    const auto& media = std::get<HlsMedia>(*single);
    ASSERT_FALSE(media.segments.empty());
    // Follows the end of the previous range. The ranges must start at 0, leave no gap or overlap
    // and end at the file's size: lengths of 1000 and 800 would need offsets 0 and 1000 and a file
    // of 1800 bytes.
    std::uint64_t next = 0;
    for (const auto& s : media.segments) {
        ASSERT_TRUE(s.byte_range);
        EXPECT_EQ(s.byte_range->offset, next);
        next = s.byte_range->offset + s.byte_range->length;
        EXPECT_EQ(s.url.href(), hls_->url("single.ts"));
    }
    EXPECT_EQ(next, hls_->file("single.ts").size());

    auto aes = parse_playlist(hls_->file("aes.m3u8"), *url::Url::parse(hls_->url("aes.m3u8")));
    ASSERT_TRUE(aes);
    // A key tag holds for the segments that follow it, so the reader must attach the key to each
    // of them and not just to the first.
    for (const auto& s : std::get<HlsMedia>(*aes).segments) {
        ASSERT_TRUE(s.key);
        EXPECT_EQ(s.key->url.href(), hls_->url("key.bin"));
        const std::array<std::uint8_t, 16> iv{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(s.key->iv, iv);  // the IV given to ffmpeg
    }

    auto fmp4 = parse_playlist(hls_->file("fmp4.m3u8"), *url::Url::parse(hls_->url("fmp4.m3u8")));
    ASSERT_TRUE(fmp4);
    const auto& segs = std::get<HlsMedia>(*fmp4).segments;
    ASSERT_TRUE(segs.front().init_section);
    EXPECT_EQ(segs.front().init_section->url.href(), hls_->url("fmp4_init.mp4"));
    // The init section hangs on the first segment alone; repeating it would mark it as new at each
    // segment.
    for (std::size_t i = 1; i < segs.size(); ++i)
        EXPECT_FALSE(segs[i].init_section);
}

TEST_F(HlsProviderTest, LivePlaylistIsRefused) {
    auto info = engine_->analyze(request("live.m3u8"));
    ASSERT_FALSE(info);
    // Compares the whole error: the message, the same message led by the provider's id, and the
    // tag whose absence decided it.
    EXPECT_EQ(info.error(), core::ProviderError::unsupported(
                                "Это прямая трансляция - RUROV пока скачивает только записи",
                                {"hls: Это прямая трансляция - RUROV пока скачивает только записи",
                                 "нет #EXT-X-ENDLIST"}));
}

// Plans against a master playlist that changed since the analysis.
class HlsPlanTest : public ::testing::Test {
  protected:
    // The exact path is registered first because httplib takes the first handler that matches, and
    // the pattern after it would match /master.m3u8 too.
    void SetUp() override {
        srv_.server().Get("/master.m3u8", [this](const httplib::Request&, httplib::Response& res) {
            // Reads master_ at each request, so a test can assign a new playlist between two calls
            // without restarting the server.
            res.set_content(master_, "application/vnd.apple.mpegurl");
        });
        // Any other playlist: a short recording, for the analysis' probe.
        srv_.server().Get(".*\\.m3u8", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n#EXT-X-ENDLIST\n",
                            "application/vnd.apple.mpegurl");
        });
        srv_.start();
        core::NetConfig c;
        c.allow_local = true;
        // Replaces the default client, whose settings do not ask for local addresses; the test
        // server listens on one.
        http_ = ProviderHttp{core::build_http_client(c), true};
    }

    // Calls plan_hls directly with no analysis before it. The plan loads the master playlist
    // again, so an id may name a variant that is no longer there, which is the case these tests
    // build.
    Result<core::HlsPlan, core::ProviderError> plan(
        std::string variant, std::optional<std::string> audio = std::nullopt,
        core::OutputFormat output = core::OutputFormat::original) {
        core::AnalysisRequest req{*url::Url::parse(srv_.url("/master.m3u8")), {}, std::nullopt};
        auto p =
            plan_hls(http_, {std::move(variant), std::move(audio), output}, req, http::kUserAgent);
        if (!p)
            return fail(std::move(p.error()));
        // These tests expect an HLS plan; std::get throws if the plan is of another type.
        return std::get<core::HlsPlan>(*p);
    }

    std::string u(std::string_view name) { return srv_.url("/" + std::string(name)); }

    testing::HttpServer srv_;
    ProviderHttp http_{core::build_http_client({}), true};
    // The order matters for ids by position, which count from 0: English, Deutsch and Main are a0,
    // a1 and a2, and hd5, hd7 and sd are v0, v1 and v2. Deutsch is in another group, and sd names
    // no audio group.
    std::string master_ =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en."
        "m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"Deutsch\",LANGUAGE=\"de\",URI=\"de."
        "m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"main.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,AUDIO=\"aud\"\nhd5.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=7000000,RESOLUTION=1920x1080,AUDIO=\"aud\"\nhd7.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nsd.m3u8\n";
};

TEST_F(HlsPlanTest, FindsVariantsByIdResolutionAndPosition) {
    const std::string not_found =
        "Не удалось разобрать ответ источника: Вариант «{}» не найден(а) - проанализируйте ссылку "
        "заново";
    struct Case {
        std::string id;
        std::string playlist;  // empty: not found
    };
    // An exact id wins, so 5000000 gives hd5 although hd7 has more bandwidth. 6000000 is gone, and
    // the same size then gives hd7. A bare number is a position: "v2" is the third variant.
    // "v-96000" has an empty size and no match, and is not read as a position.
    const Case cases[] = {
        {"v1920x1080-5000000", "hd5.m3u8"},
        {"v1920x1080-6000000", "hd7.m3u8"},  // gone: the greatest bandwidth of that size
        {"v1280x720-2500000", ""},           // no such size: not found, no fall-back by position
        {"v2", "sd.m3u8"},
        {"v0", "hd5.m3u8"},
        {"v-96000", ""},
    };
    for (const auto& c : cases) {
        auto p = plan(c.id);
        if (c.playlist.empty()) {
            ASSERT_FALSE(p) << c.id;
            EXPECT_EQ(p.error(),
                      core::ProviderError::parse("Вариант «" + c.id +
                                                 "» не найден(а) - проанализируйте ссылку заново"));
        } else {
            ASSERT_TRUE(p) << c.id << ": " << p.error().text();
            EXPECT_EQ(p->playlist_url, u(c.playlist)) << c.id;
        }
    }
}

TEST_F(HlsPlanTest, AudioOfTheChosenVariant) {
    auto def = plan("v1920x1080-5000000");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->audio_playlist_url, u("main.m3u8"));  // the default rendition of the group
    EXPECT_EQ(def->merge_output, core::OutputFormat::mp4);

    // "a1" is the second rendition of the whole playlist, counted across groups.
    auto by_position = plan("v1920x1080-5000000", "a1", core::OutputFormat::mkv);
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->audio_playlist_url, u("de.m3u8"));  // any group
    EXPECT_EQ(by_position->merge_output, core::OutputFormat::mkv);

    // The id is made of the group, the language and the name.
    auto by_id = plan("v1920x1080-5000000", "a-aud-en-English");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->audio_playlist_url, u("en.m3u8"));

    // A track that was asked for and is gone is an error; the group's default does not take its
    // place.
    auto missing = plan("v1920x1080-5000000", "a-x-y-z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Аудиодорожка «a-x-y-z» не найден(а) - проанализируйте ссылку заново");

    // This variant names no audio group, so the chosen track is left out and the plan has nothing
    // to join.
    auto no_group = plan("v640x360-800000", "a1");
    ASSERT_TRUE(no_group);
    EXPECT_FALSE(no_group->audio_playlist_url);
    EXPECT_FALSE(no_group->merge_output);
}

// Which audio a variant downloads with when no track is chosen, as the kind
// says and the plan does: a rendition without URI is carried in the variant.
TEST_F(HlsPlanTest, DefaultAudioCarriedInTheVariant) {
    // Takes the place of the muxed rendition only when that one cannot be in the variant, or when
    // it is chosen by id.
    const std::string fre =
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"fre\",NAME=\"Français\","
        "DEFAULT=NO,URI=\"fre.m3u8\"\n";
    const std::string eng_muxed =
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\","
        "DEFAULT=YES,AUTOSELECT=YES\n";
    const std::string eng_own =
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\","
        "DEFAULT=YES,URI=\"eng.m3u8\"\n";
    const std::string eng_muxed_not_default =
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\"\n";
    // The codecs text brings its own leading comma, so an empty one leaves the attribute list
    // valid. With no RESOLUTION the id is "v-260000".
    const auto variant = [](std::string_view codecs) {
        return "#EXT-X-STREAM-INF:BANDWIDTH=260000" + std::string(codecs) +
               ",AUDIO=\"aud\"\nv.m3u8\n";
    };
    const std::string av = ",CODECS=\"avc1.42e01e,mp4a.40.2\"";
    struct Case {
        std::string name;
        std::string master;
        core::VariantKind kind;
        std::optional<std::string> audio;  // the default plan's audio playlist
    };
    // A muxed English track means that the variant has its own sound, with or without CODECS and
    // DEFAULT. In the fourth case English has a URI, so the variant counts as picture only even
    // though CODECS names mp4a. In the last, CODECS lists only avc1, so the muxed track cannot be
    // in the variant and the plan takes the French one, which has a URI.
    const Case cases[] = {
        {"default muxed", eng_muxed + fre + variant(av), core::VariantKind::video_audio,
         std::nullopt},
        {"default muxed, no CODECS", eng_muxed + fre + variant(""), core::VariantKind::video_audio,
         std::nullopt},
        {"no DEFAULT, one muxed", eng_muxed_not_default + fre + variant(av),
         core::VariantKind::video_audio, std::nullopt},
        {"default with URI", fre + eng_own + variant(av), core::VariantKind::video_only,
         "eng.m3u8"},
        {"CODECS name no audio", eng_muxed + fre + variant(",CODECS=\"avc1.42e01e\""),
         core::VariantKind::video_only, "fre.m3u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The analysis and both plans below load this same text, so the kind and the plans are
        // judged on one playlist.
        master_ = "#EXTM3U\n" + c.master;
        core::AnalysisRequest req{*url::Url::parse(u("master.m3u8")), {}, std::nullopt};
        auto info = analyze_hls(http_, "hls", req, http::kUserAgent);
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_FALSE(info->variants.empty());
        // Index 0 is the stream itself, as the renditions are appended after the variants.
        EXPECT_EQ(info->variants[0].kind, c.kind);

        auto def = plan("v-260000");
        ASSERT_TRUE(def) << def.error().text();
        if (c.audio) {
            EXPECT_EQ(def->audio_playlist_url, u(*c.audio));
            EXPECT_EQ(def->merge_output, core::OutputFormat::mp4);
        } else {
            EXPECT_FALSE(def->audio_playlist_url);
            EXPECT_FALSE(def->merge_output);
        }
        // A chosen alternate is always fetched and joined.
        auto chosen = plan("v-260000", "a-aud-fre-Français", core::OutputFormat::mkv);
        ASSERT_TRUE(chosen) << chosen.error().text();
        EXPECT_EQ(chosen->audio_playlist_url, u("fre.m3u8"));
        EXPECT_EQ(chosen->merge_output, core::OutputFormat::mkv);
    }
}

// An audio-only variant is the sound itself, whatever its audio group offers.
TEST_F(HlsPlanTest, AudioOnlyVariantIsNotJoined) {
    // The first variant's CODECS name only a sound codec, yet it points to the same audio group as
    // the video variant.
    master_ =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\","
        "DEFAULT=YES,URI=\"eng.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\",AUDIO=\"aud\"\na64.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=260000,RESOLUTION=320x240,CODECS=\"avc1.42e01e,mp4a.40.2\","
        "AUDIO=\"aud\"\nv.m3u8\n";
    for (const auto output : {core::OutputFormat::original, core::OutputFormat::mp3}) {
        auto p = plan("v-64000", std::nullopt, output);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->playlist_url, u("a64.m3u8"));
        EXPECT_FALSE(p->audio_playlist_url);
        // Sound on its own needs no joining, so "original" leaves the output unset, and mp3 is
        // kept as the format to convert to.
        EXPECT_EQ(p->merge_output,
                  output == core::OutputFormat::original ? std::nullopt : std::optional(output));
    }
    // The same group is still joined to a variant that has a picture.
    auto video = plan("v320x240-260000");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->audio_playlist_url, u("eng.m3u8"));
}

// The plan keeps the chosen variant's mean bit rate, else its peak (a mean
// of 0 states none); an audio rendition and a bare media playlist have none.
TEST_F(HlsPlanTest, KeepsTheVariantsBitRate) {
    master_ =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"main.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,AVERAGE-BANDWIDTH=3100000,RESOLUTION=1920x1080,"
        "AUDIO=\"aud\"\nhd.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1200000,AVERAGE-BANDWIDTH=0,RESOLUTION=1280x720\nmd.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nsd.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=0,AVERAGE-BANDWIDTH=0,RESOLUTION=320x180\nld.m3u8\n";
    struct Case {
        std::string variant;
        std::optional<std::uint64_t> bandwidth;
    };
    // The id uses the peak, while the plan prefers the mean: v1920x1080-5000000 gives 3,100,000.
    // At 1280x720 the mean is 0, so the peak of 1,200,000 is used. At 320x180 both are 0, and the
    // plan has no value instead of a zero.
    const Case cases[] = {
        {"v1920x1080-5000000", 3'100'000}, {"v1280x720-1200000", 1'200'000},
        {"v640x360-800000", 800'000},      {"v320x180-0", std::nullopt},
        {"a-aud--Main", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = plan(c.variant);
        ASSERT_TRUE(p) << c.variant << ": " << p.error().text();
        EXPECT_EQ(p->bandwidth, c.bandwidth) << c.variant;
    }
    // The same address now serves a media playlist, which has no variant line to take a bandwidth
    // from.
    master_ = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n#EXT-X-ENDLIST\n";
    auto bare = plan("v0");
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_FALSE(bare->bandwidth);
}

TEST(HlsProviderUnits, IdentifiersAndScores) {
    // Sets only the bandwidth and the size, the two values that the ids are made of.
    auto v = [](std::optional<HlsResolution> r, std::uint64_t bw) {
        return HlsVariant{*url::Url::parse("https://x.example/a"), std::nullopt, std::nullopt, bw,
                          r};
    };
    // Repeated ids get "~2", "~3" and so on in list order, even with another variant between them,
    // so each id stays unique.
    EXPECT_EQ(make_variant_ids({v(HlsResolution{1280, 720}, 2500000),
                                v(HlsResolution{1280, 720}, 2500000), v(std::nullopt, 96000),
                                v(HlsResolution{1280, 720}, 2500000)}),
              (std::vector<std::string>{"v1280x720-2500000", "v1280x720-2500000~2", "v-96000",
                                        "v1280x720-2500000~3"}));
    // The first rendition has no URI, yet it still gets an id and takes up position 0.
    std::vector<HlsRendition> audio = {
        {"aud", "English", std::nullopt, "en", false},
        {"aud", "Main", *url::Url::parse("https://x.example/m"), std::nullopt, false}};
    EXPECT_EQ(make_audio_ids(audio), (std::vector<std::string>{"a-aud-en-English", "a-aud--Main"}));
    EXPECT_FALSE(find_audio_rendition(audio, "a-aud-en-English"));  // no URI
    // Position 1 counts the rendition without a URI, so it is Main.
    EXPECT_EQ(find_audio_rendition(audio, "a1")->href(), "https://x.example/m");
    EXPECT_FALSE(find_audio_rendition(audio, "a2"));
    // A number with so many digits must count as not found; wrapped round, it could point to a
    // real track.
    EXPECT_FALSE(find_audio_rendition(audio, "a99999999999999999999"));

    HlsProvider p(ProviderHttp{core::build_http_client({}), false});
    struct Case {
        std::string link;
        std::uint8_t score;
    };
    // Only the end of the path counts, in either case and without the query: INDEX.M3U8?token=1
    // scores 90. A slash after the extension, or the extension inside the query, scores 0.
    const Case cases[] = {{"https://x.example/a/index.m3u8", 90},
                          {"https://x.example/INDEX.M3U8?token=1", 90},
                          {"https://x.example/index.m3u8/", 0},
                          {"https://x.example/index.m3u", 0},
                          {"https://x.example/watch?f=a.m3u8", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(p.score({*url::Url::parse(c.link), {}, std::nullopt}), c.score) << c.link;
    }
}

TEST(HlsProviderUnits, EncryptionCheck) {
    using K = KeyMethod;
    EXPECT_TRUE(check_hls_encryption({K::none(), K::aes128()})->is_aes128());
    // No key lines at all means clear, the same as an explicit "none".
    EXPECT_TRUE(check_hls_encryption({})->is_clear());
    EXPECT_TRUE(check_hls_encryption({K::none()})->is_clear());
    // One method that cannot be handled refuses the whole stream, even beside AES-128.
    EXPECT_EQ(check_hls_encryption({K::aes128(), K::sample_aes()}).error(),
              core::ProviderError::unsupported(
                  "Поток зашифрован способом SAMPLE-AES, который RUROV пока не поддерживает"));
    // A DRM key decides the error although SAMPLE-AES comes before it in the list, so the user
    // learns the more exact reason.
    EXPECT_EQ(check_hls_encryption({K::sample_aes(), K::drm(core::DrmSystem::widevine)}).error(),
              core::ProviderError::drm(core::DrmSystem::widevine));
    // For an unknown method, the text it carries goes into the message after "METHOD=".
    EXPECT_EQ(check_hls_encryption({K::other("без METHOD")}).error().reason(),
              "Поток зашифрован способом METHOD=без METHOD, который RUROV пока не поддерживает");
}

TEST(HlsProviderUnits, CloneHeadersAddsRefererOnce) {
    core::AnalysisRequest with_page{*url::Url::parse("https://x.example/a.m3u8"),
                                    {{"X-A", "1"}},
                                    *url::Url::parse("https://page.example/p")};
    // The Referer made from the page goes after the request's own headers.
    EXPECT_EQ(clone_headers(with_page),
              (core::Headers{{"X-A", "1"}, {"Referer", "https://page.example/p"}}));
    // Header names ignore case, so this spelling counts as a Referer and the page, still set, adds
    // no second one.
    with_page.headers.emplace_back("rEfErEr", "https://own.example/");
    EXPECT_EQ(clone_headers(with_page), with_page.headers);
}

}  // namespace
}  // namespace rurov::providers
