// Master playlists as packagers write them, analysed and planned by the HLS
// provider and downloaded by a real download manager from a local server:
// the default audio carried in the variant, an audio-only variant beside an
// audio group, and key lines that replace one another before a segment.
// ffprobe says what the saved file holds.

#include <gtest/gtest.h>

#include <set>

#include "manager_doubles.hpp"
#include "rurov/core/net.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::MediaServer;
using testing::FoundTools;
using testing::manager_services;
using testing::wait_until_ended;

// Debian's ffmpeg writes, once for the suite: "v/" a variant with its video
// and its English sound in one stream, "eng/" and "fre/" the English and the
// French sound alone (different tones), each with its language tag.
class Media : public stream_testing::FolderMedia {
  public:
    explicit Media(stream_testing::MediaFolder folder) : FolderMedia(std::move(folder)) {
        const auto& d = dir_.path();
        const std::string inputs =
            "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 "
            "-f lavfi -i sine=frequency=440:duration=3 -f lavfi -i sine=frequency=880:duration=3";
        const std::string hls = "-f hls -hls_time 1 -hls_playlist_type vod";
        const std::string aac = "-c:a aac -b:a 48k";
        ok_ =
            run(d, "v",
                {inputs, "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p",
                 aac, "-metadata:s:a:0 language=eng", hls});
        ok_ = ok_ && run(d, "eng", {inputs, "-map 1:a", aac, "-metadata:s:a:0 language=eng", hls});
        ok_ = ok_ && run(d, "fre", {inputs, "-map 2:a", aac, "-metadata:s:a:0 language=fre", hls});
    }

    // As kept: all of it in its folder.
    using FolderMedia::FolderMedia;

    const std::filesystem::path& dir() const { return dir_.path(); }

    // Every stream of the file, one a line: "video", or "audio" followed by
    // ",language" when the file keeps one. An MPEG-TS file lists its
    // programs' streams first, in a block of their own.
    static std::string streams(const std::filesystem::path& file) {
        const std::string out = stream_testing::run_shell(
            "ffprobe -v error -show_entries stream=codec_type:stream_tags=language -of csv=p=0 " +
            stream_testing::quote(file));
        const auto blank = out.rfind("\n\n");
        std::istringstream lines(blank == std::string::npos ? out : out.substr(blank + 2));
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            kept += (line.starts_with("video") ? "video" : line) + "\n";
        return kept;
    }

  private:
    static bool run(const std::filesystem::path& d, const std::string& name,
                    std::initializer_list<std::string> parts) {
        std::filesystem::create_directories(d / name);
        std::string cmd = "ffmpeg -nostdin -y -v error";
        for (const auto& p : parts)
            cmd += " " + p;
        cmd += " -hls_segment_filename " + stream_testing::quote(d / name / "s%03d.ts") + " " +
               stream_testing::quote(d / name / "index.m3u8");
        int status = 0;
        stream_testing::run_shell(cmd + " 2>&1", &status);
        return status == 0;
    }
};

core::NetConfig net_config() {
    core::NetConfig config;
    config.allow_local = true;
    return config;
}

class HlsMasterDownloadTest : public stream_testing::SuiteMedia<Media> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(media_->ok()) << "ffmpeg could not make the test media";
        for (const auto& sub : {"v", "eng", "fre"})
            server_.put_folder(media_->dir() / sub, std::string(sub) + "/");
        auto pool = db::open_database(dir_ / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        auto client = http::Client::create({});
        ASSERT_TRUE(client);
        manager_ = DownloadManager::create(
            manager_services(*client, store_, std::make_shared<DownloadRunner>(),
                             std::make_shared<FoundTools>()),
            core::Settings{});
        manager_->start_scheduler();
    }

    core::AnalysisRequest request(const std::string& path) {
        return {*url::Url::parse(server_.url(path)), {}, std::nullopt};
    }

    Result<core::MediaInfo, core::ProviderError> analyze(const std::string& path) {
        return providers::analyze_hls(http_, "hls", request(path), http::kUserAgent);
    }

    // Plans the selection as the page's start does and lets the manager run
    // it; the task as it ended (completed or failed).
    core::Task download(const std::string& path, const core::Selection& selection,
                        const std::string& title) {
        auto plan = providers::plan_hls(http_, selection, request(path), http::kUserAgent);
        EXPECT_TRUE(plan) << plan.error().message();
        if (!plan)
            return {};
        NewTask t;
        t.source_url = server_.url(path);
        t.provider = "hls";
        t.selection = selection;
        t.download_dir = (dir_ / "downloads").string();
        t.title = title;
        // The extension the command layer picks: the output, else the merge
        // output, else the container of the variant (MPEG-TS here).
        const auto merge = std::get<core::HlsPlan>(*plan).merge_output;
        t.output_extension = selection.output != core::OutputFormat::original
                                 ? std::string(core::json_name(selection.output))
                             : merge ? std::string(core::json_name(*merge))
                                     : "ts";
        t.plan = std::move(*plan);
        auto added = manager_->add_task(std::move(t));
        EXPECT_TRUE(added) << (added ? "" : to_string(added.error()));
        if (!added)
            return {};
        const std::string id = added->id;
        core::Task ended;
        const bool done = wait_until_ended(*store_, id, ended, 60s);
        EXPECT_TRUE(done) << "the download of " << title << " did not end";
        return ended;
    }

    rurov::testing::TempDir dir_;
    MediaServer server_;
    providers::ProviderHttp http_{core::build_http_client(net_config()), true};
    std::shared_ptr<db::SqliteTaskRepository> store_;
    std::shared_ptr<DownloadManager> manager_;
};

// The default English sound is muxed into the variant (its rendition has no
// URI); a French alternate has a playlist of its own.
const std::string kMuxedDefault =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\",DEFAULT=YES,"
    "AUTOSELECT=YES\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"fre\",NAME=\"Français\",DEFAULT=NO,"
    "URI=\"fre/index.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=260000,CODECS=\"avc1.42e01e,mp4a.40.2\",AUDIO=\"aud\"\n"
    "v/index.m3u8\n";

TEST_F(HlsMasterDownloadTest, DefaultAudioInTheVariantIsKept) {
    server_.put("/muxed.m3u8", kMuxedDefault);
    auto info = analyze("/muxed.m3u8");
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->variants.size(), 2u);
    const auto& video = info->variants[0];
    EXPECT_EQ(video.kind, core::VariantKind::video_audio);
    ASSERT_EQ(info->audio_tracks.size(), 1u);
    EXPECT_EQ(info->audio_tracks[0].language, "fre");
    EXPECT_EQ(info->variants[1].kind, core::VariantKind::audio_only);

    struct Case {
        std::optional<std::string> track;
        core::OutputFormat output;
        std::string streams;
    };
    const Case cases[] = {
        {std::nullopt, core::OutputFormat::original, "video\naudio,eng\n"},
        {std::nullopt, core::OutputFormat::mp4, "video\naudio,eng\n"},
        // Chosen, the alternate is fetched and takes the place of the sound.
        {info->audio_tracks[0].id, core::OutputFormat::mkv, "video\naudio,fre\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string title = "Film " + std::to_string(++n);
        SCOPED_TRACE(title);
        server_.clear_log();
        const auto task = download("/muxed.m3u8", {video.id, c.track, c.output}, title);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(Media::streams(task.output_path), c.streams);
        EXPECT_EQ(server_.hits("/fre/index.m3u8"), c.track ? 1 : 0);
    }
}

TEST_F(HlsMasterDownloadTest, AudioOnlyVariantBesideAnAudioGroup) {
    server_.put("/audio.m3u8",
                "#EXTM3U\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"eng\",NAME=\"English\","
                "DEFAULT=YES,AUTOSELECT=YES,URI=\"eng/index.m3u8\"\n"
                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"fre\",NAME=\"Français\","
                "DEFAULT=NO,URI=\"fre/index.m3u8\"\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\",AUDIO=\"aud\"\n"
                "eng/index.m3u8\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=260000,CODECS=\"avc1.42e01e,mp4a.40.2\","
                "AUDIO=\"aud\"\n"
                "v/index.m3u8\n");
    auto info = analyze("/audio.m3u8");
    ASSERT_TRUE(info) << info.error().message();
    const core::MediaVariant* audio_only = nullptr;
    for (const auto& v : info->variants) {
        if (v.id == "v-64000")
            audio_only = &v;
    }
    ASSERT_TRUE(audio_only);
    EXPECT_EQ(audio_only->kind, core::VariantKind::audio_only);

    // The default output and every output an audio-only variant offers.
    const std::pair<core::OutputFormat, std::string> cases[] = {
        {core::OutputFormat::original, "audio,eng\n"},
        {core::OutputFormat::mp3, "audio\n"},  // MP3 and WAV keep no language
        {core::OutputFormat::m4a, "audio,eng\n"},
        {core::OutputFormat::wav, "audio\n"},
    };
    for (const auto& [output, streams] : cases) {
        const std::string title = "Sound " + std::string(core::json_name(output));
        SCOPED_TRACE(title);
        server_.clear_log();
        const auto task = download("/audio.m3u8", {audio_only->id, std::nullopt, output}, title);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(Media::streams(task.output_path), streams);
        EXPECT_EQ(server_.hits("/v/index.m3u8"), 0);
        EXPECT_EQ(server_.hits("/fre/index.m3u8"), 0);
    }
}

TEST_F(HlsMasterDownloadTest, TheLaterOfTwoKeyLinesDecrypts) {
    // The variant's segments encrypted with the second key; the first key
    // line before them names a key that does not fit.
    const std::array<std::uint8_t, 16> right = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<std::uint8_t, 16> iv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                             0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    server_.put("/enc/right.bin", std::string(right.begin(), right.end()));
    server_.put("/enc/wrong.bin", std::string(16, 'w'));
    std::string playlist =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"wrong.bin\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"right.bin\",IV=0xa0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n";
    std::string clear;
    for (int i = 0;; ++i) {
        const std::string name = "s00" + std::to_string(i) + ".ts";
        const auto file = media_->dir() / "v" / name;
        if (!std::filesystem::exists(file))
            break;
        const std::string segment = stream_testing::read_file(file);
        clear += segment;
        server_.put("/enc/" + name, stream_testing::aes128_cbc_encrypt(segment, right, iv));
        playlist += "#EXTINF:1,\n" + name + "\n";
    }
    ASSERT_FALSE(clear.empty());
    server_.put("/enc/index.m3u8", playlist + "#EXT-X-ENDLIST\n");

    auto info = analyze("/enc/index.m3u8");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->protection.is_aes128());
    const auto task =
        download("/enc/index.m3u8", {"v0", std::nullopt, core::OutputFormat::original}, "Keys");
    ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
    EXPECT_TRUE(stream_testing::read_file(task.output_path) == clear)
        << "the saved file is not the clear source";
    EXPECT_EQ(server_.hits("/enc/wrong.bin"), 0);
}

}  // namespace
}  // namespace rurov::download
