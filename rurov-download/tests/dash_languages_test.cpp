// A packager's DASH manifest whose English and Spanish audio sets use the
// same Representation ids, served from 127.0.0.1 with segments that ffmpeg
// makes (each audio representation a tone of its own), analysed, planned and
// downloaded by a real download manager: the saved file holds the sound of
// the language chosen, and a plan that names a repeated id as written fails
// without fetching a segment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "real_streams_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;

const std::string kManifest = "/langs/manifest.mpd";

// An audio representation of the manifest: where its segments lie (below
// "base/") and the tone they carry.
struct Sound {
    const char* language;
    std::uint64_t bandwidth;
    const char* folder;
    int tone;
};

const Sound kSounds[] = {
    {"en", 63000, "63000", 300},
    {"en", 125000, "125000", 500},
    {"es", 63000, "63000/es", 800},
    {"es", 125000, "125000/es", 1200},
};

// The manifest as the packager wrote it (its BaseURL made relative), and
// for each of its audio and video representations an initialization
// segment and the 16 media segments numbered from 0 that 30 s take.
class Media : public stream_testing::ServedMedia {
  public:
    using stream_testing::ServedMedia::ServedMedia;
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        const std::string manifest =
            read_file(std::filesystem::path(RUROV_SOURCE_DIR) /
                      "rurov-providers/tests/data/dash/maat_vtt_segmentTemplate.mpd");
        if (manifest.empty())
            return;
        files_[kManifest] = manifest;
        ok_ = true;
        // Segments of 93 AAC frames (95232 ticks at 48 kHz) and of 46
        // pictures at 24000/1001 (46046 ticks at 24 kHz), as the sets' templates say.
        for (const auto& sound : kSounds) {
            ok_ = ok_ && make(sound.folder,
                              "-f lavfi -i sine=frequency=" + std::to_string(sound.tone) +
                                  ":sample_rate=48000:duration=30 -c:a aac -ac 1 -b:a " +
                                  std::to_string(sound.bandwidth / 1000) + "k",
                              "1.98");
        }
        for (const std::string picture : {"482", "720"}) {
            ok_ = ok_ && make(picture,
                              "-f lavfi -i testsrc=size=64x48:rate=24000/1001:duration=30 "
                              "-c:v libx264 -preset ultrafast -g 46 -keyint_min 46 "
                              "-sc_threshold 0 -pix_fmt yuv420p",
                              "1.9");
        }
    }

  private:
    // Cuts what `input_and_coding` makes into fMP4 segments of about
    // `seconds` served under "/langs/base/" + `folder`.
    bool make(const std::string& folder, const std::string& input_and_coding,
              const std::string& seconds) {
        const auto out = dir_.path() / folder;
        std::filesystem::create_directories(out);
        if (!stream_testing::run_ffmpeg(
                {input_and_coding, "-f hls -hls_playlist_type vod -hls_time " + seconds,
                 "-hls_segment_type fmp4 -hls_fmp4_init_filename init.m4f -start_number 0",
                 "-hls_segment_filename", quote(out / "%d.m4f"), quote(out / "index.m3u8")})) {
            return false;
        }
        for (const std::string name : {"init.m4f", "0.m4f", "15.m4f"}) {
            if (!std::filesystem::exists(out / name))
                return false;
        }
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            if (entry.path().extension() == ".m4f") {
                files_["/langs/base/" + folder + "/" + entry.path().filename().string()] =
                    read_file(entry.path());
            }
        }
        return true;
    }
};

// The dominant tone of the file's first sound stream in Hz: the median of
// the zero-crossing counts of its tenths of a second.
double tone_of(const std::filesystem::path& file) {
    const auto samples = stream_testing::samples_of(file, stream_testing::SoundRead::decoded);
    constexpr std::size_t kWindow = 4800;
    std::vector<double> tones;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        int crossings = 0;
        for (std::size_t i = at + 1; i < at + kWindow; ++i) {
            if ((samples[i] < 0) != (samples[i - 1] < 0))
                ++crossings;
        }
        tones.push_back(crossings / 2.0 * 10);
    }
    if (tones.empty())
        return 0;
    std::ranges::nth_element(tones, tones.begin() + static_cast<std::ptrdiff_t>(tones.size() / 2));
    return tones[tones.size() / 2];
}

// The kind of every stream, one a line, with the language of a sound that
// names one ("audio,spa").
std::string streams_of(const std::filesystem::path& file) {
    std::istringstream lines(run_shell(
        "ffprobe -v error -show_entries stream=codec_type:stream_tags=language -of csv=p=0 " +
        quote(file)));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("video") || line.ends_with(",und"))
            line = line.substr(0, line.find(','));
        out += line + "\n";
    }
    return out;
}

class DashLanguagesTest : public stream_testing::RealStreamsTest<Media> {
  protected:
    // The id the analysis gives the audio of `sound`, found by the track's
    // language and the bit rate of the audio-only variant of that id.
    static std::string sound_id(const core::MediaInfo& info, const Sound& sound) {
        for (const auto& track : info.audio_tracks) {
            if (track.language != sound.language)
                continue;
            const auto variant =
                std::ranges::find(info.variants, track.id, &core::MediaVariant::id);
            if (variant != info.variants.end() && variant->bitrate == sound.bandwidth)
                return track.id;
        }
        ADD_FAILURE() << "no track " << sound.language << " at " << sound.bandwidth;
        return {};
    }

    // Whether any segment of another sound than `sound` was asked for.
    bool fetched_another_sound(const Sound& sound) {
        for (const auto& path : server_.log()) {
            for (const auto& other : kSounds) {
                const std::string folder = "/langs/base/" + std::string(other.folder) + "/";
                const std::string rest = path.starts_with(folder) ? path.substr(folder.size()) : "";
                if (&other != &sound && !rest.empty() && rest.find('/') == std::string::npos)
                    return true;
            }
        }
        return false;
    }
};

// Each language, alone or joined to the picture, is saved from its own
// segments: the saved sound is that representation's tone, no segment of
// another sound is fetched, and a file that ffmpeg writes names the
// language.
TEST_F(DashLanguagesTest, EachLanguageIsSavedFromItsOwnSegments) {
    auto info = analyze(kManifest);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->audio_tracks.size(), 4u);
    struct Case {
        const Sound& sound;
        bool with_picture;
        core::OutputFormat output;
        const char* streams;
    };
    using enum core::OutputFormat;
    const Case cases[] = {
        // As it came, the sound alone keeps the segments' own (unnamed) language.
        {kSounds[3], false, original, "audio\n"},
        {kSounds[1], false, m4a, "audio,eng\n"},
        {kSounds[2], true, original, "video\naudio,spa\n"},
        {kSounds[0], true, mkv, "video\naudio,eng\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sound.language) + " " + std::to_string(c.sound.bandwidth) +
                     (c.with_picture ? " with the picture" : " alone"));
        const std::string id = sound_id(*info, c.sound);
        ASSERT_FALSE(id.empty());
        const core::Selection selection = c.with_picture
                                              ? core::Selection{"482", id, c.output}
                                              : core::Selection{id, std::nullopt, c.output};
        server_.clear_log();
        const auto task = download(kManifest, *info, selection);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(stream_testing::decode_errors(task.output_path), "");
        EXPECT_NEAR(tone_of(task.output_path), c.sound.tone, c.sound.tone * 0.03);
        EXPECT_EQ(streams_of(task.output_path), c.streams);
        EXPECT_FALSE(fetched_another_sound(c.sound));
    }
}

// A task planned before the repeated ids were told apart names the id as
// written: it fails with a clear message before any segment is fetched,
// rather than saving whichever language comes first.
TEST_F(DashLanguagesTest, APlanNamingARepeatedIdAsWrittenFails) {
    for (const auto& [video, audio] :
         {std::pair<std::optional<std::string>, std::string>{"482", "63000"},
          std::pair<std::optional<std::string>, std::string>{std::nullopt, "125000"}}) {
        SCOPED_TRACE(audio);
        core::DashPlan plan;
        plan.mpd_url = server_.url(kManifest);
        plan.video_id = video;
        plan.audio_id = audio;
        NewTask t;
        t.source_url = plan.mpd_url;
        t.provider = "dash";
        t.selection = {video.value_or(audio), video ? std::optional(audio) : std::nullopt,
                       core::OutputFormat::original};
        t.download_dir = (dir_ / "downloads").string();
        t.title = "Stored " + audio;
        t.output_extension = video ? "mp4" : "m4a";
        t.plan = plan;
        server_.clear_log();
        auto added = manager_->add_task(std::move(t));
        ASSERT_TRUE(added) << to_string(added.error());
        core::Task ended;
        ASSERT_TRUE(testing::wait_until_ended(*store_, added->id, ended, std::chrono::seconds(60)));
        EXPECT_EQ(ended.status, core::TaskStatus::failed);
        EXPECT_EQ(ended.error, "В DASH-манифесте несколько представлений «" + audio +
                                   "» - проанализируйте ссылку заново");
        const auto log = server_.log();
        EXPECT_EQ(std::ranges::count(log, kManifest), static_cast<std::ptrdiff_t>(log.size()));
    }
}

}  // namespace
}  // namespace rurov::download
