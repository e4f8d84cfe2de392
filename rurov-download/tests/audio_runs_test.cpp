// Streams whose runs (HLS EXT-X-DISCONTINUITY) differ in their sound, as ad
// insertion makes them: an advert of another sample rate or of fewer
// channels spliced before or into the programme, all AAC in MPEG-TS.
// Debian's ffmpeg makes the runs, a local server serves them as an HLS
// playlist, a real download manager saves them in every output the page
// offers, and the saved sound is decoded and its tone measured run by run.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "real_streams_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;

// One run's source: a tone of `frequency` Hz at `rate` Hz in `channels`,
// with a moving picture, cut into one-second MPEG-TS segments.
struct Source {
    std::string name;
    int frequency;
    int rate;
    int channels;
    int seconds;
};

const Source kSources[] = {
    {"ad44", 440, 44100, 2, 2},
    {"ad48mono", 440, 48000, 1, 2},
    {"ad48", 440, 48000, 2, 2},
    {"prog48", 1000, 48000, 2, 4},
};

// Segment lines ("#EXTINF:..." and the name) of a source, as ffmpeg's own
// playlist gives them.
using Segments = std::vector<std::pair<std::string, std::string>>;

class Media : public stream_testing::ServedMedia {
  public:
    Media() {
        for (const auto& source : kSources) {
            const auto& d = dir_.path();
            const std::string base = source.name;
            const std::string seconds = std::to_string(source.seconds);
            ok_ = stream_testing::run_ffmpeg(
                {"-f lavfi -i testsrc=size=160x120:rate=25:duration=" + seconds,
                 "-f lavfi -i sine=frequency=" + std::to_string(source.frequency) +
                     ":sample_rate=" + std::to_string(source.rate) + ":duration=" + seconds,
                 "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p",
                 "-c:a aac -b:a 64k -ac " + std::to_string(source.channels),
                 "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                 quote(d / (base + "%03d.ts")), quote(d / (base + ".m3u8"))});
            if (!ok_)
                return;
            std::istringstream lines(read_file(d / (base + ".m3u8")));
            std::string info;
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("#EXTINF:")) {
                    info = line;
                } else if (!line.empty() && line[0] != '#') {
                    segments_[base].emplace_back(info, line);
                    files_["/" + line] = read_file(d / line);
                }
            }
            ok_ = segments_[base].size() >= 2;
            if (!ok_)
                return;
        }
    }

    const Segments& segments(const std::string& source) const { return segments_.at(source); }

  private:
    std::map<std::string, Segments> segments_;
};

// A media playlist of `runs`, an EXT-X-DISCONTINUITY before every run but
// the first.
std::string playlist_of(const std::vector<Segments>& runs) {
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r != 0)
            text += "#EXT-X-DISCONTINUITY\n";
        for (const auto& [info, name] : runs[r])
            text += info + "\n" + name + "\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

// The tones of the file's first sound stream, in order: the dominant
// frequency of every quarter second (counted by the sine's zero crossings
// at 48 kHz), windows of one tone within 2 % of each other taken together
// and those of under a second (the changes, the encoder's start) left out.
std::vector<double> tones(const std::filesystem::path& file) {
    const std::string pcm = run_shell("ffmpeg -v error -i " + quote(file) +
                                      " -map 0:a:0 -f s16le -ac 1 -ar 48000 - 2>/dev/null");
    constexpr std::size_t kWindow = 12000;
    std::vector<double> per_window;
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t at = 0; at + kWindow <= samples; at += kWindow) {
        int crossings = 0;
        std::int16_t last = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, pcm.data() + 2 * (at + i), 2);
            if (i != 0 && (sample < 0) != (last < 0))
                ++crossings;
            last = sample;
        }
        per_window.push_back(crossings / 2.0 / (kWindow / 48000.0));
    }
    std::vector<double> out;
    for (std::size_t i = 0; i < per_window.size();) {
        std::size_t j = i + 1;
        double sum = per_window[i];
        while (j < per_window.size() &&
               std::abs(per_window[j] - per_window[i]) <= 0.02 * per_window[i]) {
            sum += per_window[j];
            ++j;
        }
        if (j - i >= 4)
            out.push_back(sum / static_cast<double>(j - i));
        i = j;
    }
    return out;
}

// "rate,channels" of the file's first sound stream, as its container states.
std::string declared_sound(const std::filesystem::path& file) {
    std::string out = run_shell(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
        "-of csv=p=0 " +
        quote(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Bits a second of the file's first sound stream.
double sound_bit_rate(const std::filesystem::path& file) {
    std::istringstream lines(run_shell(
        "ffprobe -v error -select_streams a:0 -show_entries packet=size,duration_time -of "
        "csv=p=0 " +
        quote(file)));
    double bytes = 0;
    double seconds = 0;
    for (std::string line; std::getline(lines, line);) {
        bytes += std::strtod(line.c_str(), nullptr);
        seconds += std::strtod(line.c_str() + line.find(',') + 1, nullptr);
    }
    return seconds > 0 ? bytes * 8 / seconds : 0;
}

// What ffmpeg's decoders say of the whole file: its complaints but the
// null muxer's note on two packets that end up on the same millisecond in
// Matroska, which FFmpeg writes where it resamples across a change of rate.
std::string decoder_errors(const std::filesystem::path& file) {
    std::istringstream lines(stream_testing::decode_errors(file));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("non monotonically increasing dts") == std::string::npos)
            out += line + "\n";
    }
    return out;
}

// Debian's ffprobe, and in FFmpeg's place a program that fails until
// `ready` is set.
class LateFfmpeg final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override {
        return {.ffmpeg = ready ? "/usr/bin/ffmpeg" : "/bin/false",
                .ffprobe = "/usr/bin/ffprobe",
                .ytdlp = std::nullopt};
    }
    std::atomic<bool> ready{false};
};

class AudioRunsTest : public stream_testing::RealStreamsTest<Media> {
  protected:
    // Serves `runs` as the playlist `name`.m3u8 and saves its only row as
    // `output`; with `rendition`, as the picture of a master's variant and,
    // again, as its sound rendition, which the merge takes. The task as it
    // ended.
    core::Task download(const std::string& name, const std::vector<Segments>& runs,
                        core::OutputFormat output, bool rendition) {
        server_.put("/" + name + ".m3u8", playlist_of(runs));
        if (!rendition)
            return download_first_row("/" + name + ".m3u8", output);
        server_.put("/" + name + "-master.m3u8",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,"
                    "URI=\"" +
                        name +
                        ".m3u8\"\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,"
                        "CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n" +
                        name + ".m3u8\n");
        return download_first_row("/" + name + "-master.m3u8", output);
    }
};

// Each run of the saved sound plays at its own pitch, in every output the
// page offers, and the file states the rate and channels of most of the
// stream; where the runs agree the sound is copied as it came.
TEST_F(AudioRunsTest, EveryRunKeepsItsPitch) {
    using core::OutputFormat;
    const Segments& ad44 = media_->segments("ad44");
    const Segments& mono = media_->segments("ad48mono");
    const Segments& ad48 = media_->segments("ad48");
    const Segments& prog = media_->segments("prog48");
    const Segments first_half(prog.begin(), prog.begin() + 2);
    const Segments second_half(prog.begin() + 2, prog.end());
    struct Case {
        std::string name;
        std::vector<Segments> runs;
        std::vector<OutputFormat> outputs;
        std::vector<double> tones;  // of the runs, in order
        bool copied = false;        // the sound keeps its own 64 kb/s
        bool rendition = false;     // the sound comes as a rendition of its own
    };
    const Case cases[] = {
        {"preroll",
         {ad44, prog},
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::m4a, OutputFormat::mov,
          OutputFormat::webm, OutputFormat::mp3, OutputFormat::wav, OutputFormat::original},
         {440, 1000}},
        {"midroll",
         {first_half, ad44, second_half},
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::m4a},
         {1000, 440, 1000}},
        {"mono", {mono, prog}, {OutputFormat::mp4, OutputFormat::m4a}, {440, 1000}},
        {"rendition",
         {ad44, prog},
         {OutputFormat::mp4, OutputFormat::mkv},
         {440, 1000},
         false,
         true},
        {"same",
         {ad48, prog},
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::m4a},
         {440, 1000},
         true},
    };
    for (const auto& c : cases) {
        for (const auto output : c.outputs) {
            SCOPED_TRACE(c.name + " as " + std::string(core::json_name(output)));
            const auto task = download(c.name, c.runs, output, c.rendition);
            ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
            const std::filesystem::path saved = task.output_path;
            EXPECT_EQ(decoder_errors(saved), "");
            const auto heard = tones(saved);
            ASSERT_EQ(heard.size(), c.tones.size()) << ::testing::PrintToString(heard);
            for (std::size_t i = 0; i < heard.size(); ++i)
                EXPECT_NEAR(heard[i], c.tones[i], c.tones[i] * 0.01) << "run " << i;
            if (output != OutputFormat::original) {
                EXPECT_EQ(declared_sound(saved), "48000,2");
            }
            if (c.copied) {
                EXPECT_LT(sound_bit_rate(saved), 100000);
            }
        }
    }
}

// A run after the one that joined the track, whose pieces are gone, reads
// the runs from the joined track and still makes each keep its pitch.
TEST_F(AudioRunsTest, ARunAfterTheJoinStillKeepsThePitch) {
    auto tools = std::make_shared<LateFfmpeg>();
    use_tools(tools);
    const auto failed = download("again", {media_->segments("ad44"), media_->segments("prog48")},
                                 core::OutputFormat::mp4, false);
    ASSERT_EQ(failed.status, core::TaskStatus::failed);
    ASSERT_TRUE(failed.error.value_or("").starts_with("FFmpeg: ")) << failed.error.value_or("");

    tools->ready = true;
    ASSERT_TRUE(manager_->resume(failed.id));
    core::Task ended;
    ASSERT_TRUE(testing::wait_until_ended(*store_, failed.id, ended, std::chrono::seconds(60)));
    ASSERT_EQ(ended.status, core::TaskStatus::completed) << ended.error.value_or("");
    const auto heard = tones(ended.output_path);
    ASSERT_EQ(heard.size(), 2u) << ::testing::PrintToString(heard);
    EXPECT_NEAR(heard[0], 440, 4.4);
    EXPECT_NEAR(heard[1], 1000, 10);
    EXPECT_EQ(declared_sound(ended.output_path), "48000,2");
}

}  // namespace
}  // namespace rurov::download
