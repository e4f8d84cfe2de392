// Every output format against every codec a stream or a file can bring, run
// with Debian's FFmpeg: a track is copied where the output's container holds
// its codec and made anew where it does not, so that no output the page
// offers fails on what it is offered for.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

namespace fs = std::filesystem;
using core::OutputFormat;
using media::StreamKind;

// One source per codec, each in a container a stream brings it in: MPEG-TS
// and fMP4 pieces, WebM, packed ADTS and MP3 audio, Matroska where nothing
// else carries it.
struct Source {
    std::string file;
    StreamKind kind;
    std::string codec;   // ffprobe's name
    std::string coding;  // ffmpeg's arguments that make it
};

const std::vector<Source>& sources() {
    static const std::vector<Source> list = {
        {"h264.ts", StreamKind::video, "h264", "-c:v libx264 -preset ultrafast"},
        {"hevc.mp4", StreamKind::video, "hevc",
         "-c:v libx265 -preset ultrafast -x265-params log-level=none"},
        {"vp8.webm", StreamKind::video, "vp8", "-c:v libvpx -deadline realtime"},
        {"vp9.webm", StreamKind::video, "vp9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8"},
        {"av1.mp4", StreamKind::video, "av1", "-c:v libaom-av1 -usage realtime -cpu-used 8"},
        {"aac.aac", StreamKind::audio, "aac", "-c:a aac"},
        {"mp3.mp3", StreamKind::audio, "mp3", "-c:a libmp3lame"},
        {"opus.mp4", StreamKind::audio, "opus", "-c:a libopus"},
        {"vorbis.webm", StreamKind::audio, "vorbis", "-c:a libvorbis"},
        {"ac3.ts", StreamKind::audio, "ac3", "-c:a ac3"},
        {"eac3.mp4", StreamKind::audio, "eac3", "-c:a eac3"},
        {"flac.mka", StreamKind::audio, "flac", "-c:a flac"},
    };
    return list;
}

// The codec a container writes for a stream of `kind` it cannot hold.
std::string made_codec(const std::string& extension, StreamKind kind) {
    if (kind == StreamKind::audio)
        return extension == "webm" ? "opus" : "aac";
    return extension == "webm" ? "vp9" : "h264";
}

// `codec` as a stream of `kind` in a file of `extension`: itself where the
// container holds it, else what the container makes of it.
std::string written_codec(const std::string& extension, StreamKind kind, const std::string& codec) {
    return media::container_holds(extension, kind, codec) ? codec : made_codec(extension, kind);
}

// A file of ours as the tools are to read it: in the container its bytes show.
MediaFile media_file(const fs::path& path) {
    return {path, read_input_format(*system_file_ops(), path)};
}

// Every source, written by one ffmpeg run, and ffprobe's report of each.
class Sources {
  public:
    explicit Sources(stream_testing::MediaFolder folder) : dir_(std::move(folder)) {
        std::vector<std::string> parts = {"-f lavfi -i testsrc=size=96x64:rate=10:duration=1",
                                          "-f lavfi -i sine=frequency=440:duration=1"};
        for (const auto& s : sources()) {
            parts.push_back(s.kind == StreamKind::video ? "-map 0:v" : "-map 1:a");
            parts.push_back(s.coding);
            parts.push_back(stream_testing::quote(path(s.file)));
        }
        std::string command = "ffmpeg -nostdin -y -v error";
        for (const auto& part : parts)
            command += " " + part;
        int status = 0;
        const std::string said = stream_testing::run_shell(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        made_ = status == 0;
        probe_all();
    }
    // As kept: the files of its folder, told by ffprobe again (a second
    // of work, beside the encoders' many).
    Sources(stream_testing::MediaFolder folder, stream_testing::MediaRecord& record)
        : dir_(std::move(folder)) {
        record.take(made_);
        probe_all();
    }
    void keep(stream_testing::MediaRecord& record) const { record.put(made_); }

    // Whether every source was made and told.
    [[nodiscard]] bool ok() const { return made_ && probes_.size() == sources().size(); }

    [[nodiscard]] fs::path path(const std::string& file) const { return dir_.path() / file; }
    [[nodiscard]] const media::MediaProbe* probe(const std::string& file) const {
        const auto it = probes_.find(file);
        return it == probes_.end() ? nullptr : &it->second;
    }

  private:
    // ffprobe's report of every source, three at a time.
    void probe_all() {
        const auto& list = sources();
        std::vector<std::optional<media::MediaProbe>> probes(list.size());
        stream_testing::three_at_once(list.size(), [&](std::size_t i) {
            const fs::path file = path(list[i].file);
            if (auto probe = media::probe_media("/usr/bin/ffprobe", file, media_file(file).format))
                probes[i] = std::move(*probe);
        });
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_TRUE(probes[i]) << "ffmpeg could not make " << list[i].file;
            if (probes[i])
                probes_[list[i].file] = std::move(*probes[i]);
        }
    }

    stream_testing::MediaFolder dir_;
    bool made_ = false;
    std::map<std::string, media::MediaProbe> probes_;
};

class ConversionTable : public stream_testing::SuiteMedia<Sources> {
  protected:
    struct Cell {
        std::string name;
        media::FfmpegJob job;
        std::string streams;  // expected in the output, as stream_codecs lists them
    };

    // Runs every cell's job, a few at once, and checks what each wrote.
    // FFmpeg gets the job's own arguments (ffmpeg_arguments) through the
    // shell: many short runs, each cheaper to start that way from a large
    // test process.
    static void run_all(const std::vector<Cell>& cells) {
        std::vector<std::string> failures(cells.size());
        std::vector<std::string> written(cells.size());
        stream_testing::three_at_once(cells.size(), [&](std::size_t i) {
            std::string command = "/usr/bin/ffmpeg";
            for (const auto& argument : media::ffmpeg_arguments(cells[i].job))
                command += " '" + argument + "'";
            int status = 0;
            const std::string said =
                stream_testing::run_shell(command + " 2>&1 >/dev/null", &status);
            if (status != 0) {
                failures[i] = said.empty() ? "failed without a word" : said;
                return;
            }
            written[i] = stream_testing::stream_codecs(media::job_output(cells[i].job));
        });
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(failures[i], "") << cells[i].name;
            EXPECT_EQ(written[i], cells[i].streams) << cells[i].name;
        }
    }

    static std::string listed(const std::string& video, const std::string& audio) {
        return video + ",video\n" + audio + ",audio\n";
    }

    fs::path out(const std::string& name) const { return dir_.path() / name; }

    rurov::testing::TempDir dir_;
};

// A video track and an audio track merged into each video container, and
// the file they make saved again in the others: every video codec and every
// audio codec meets every container.
TEST_F(ConversionTable, EveryCodecInEveryContainer) {
    const std::pair<std::string, std::string> pairs[] = {
        {"h264.ts", "aac.aac"},      {"hevc.mp4", "mp3.mp3"}, {"vp8.webm", "opus.mp4"},
        {"vp9.webm", "vorbis.webm"}, {"av1.mp4", "flac.mka"}, {"h264.ts", "ac3.ts"},
        {"vp9.webm", "eac3.mp4"},
    };
    const std::string containers[] = {"mp4", "mkv", "webm", "mov"};
    std::vector<Cell> merges;
    std::vector<std::pair<std::string, std::string>> codecs;
    for (const auto& [video, audio] : pairs) {
        const auto* video_probe = media_->probe(video);
        const auto* audio_probe = media_->probe(audio);
        ASSERT_TRUE(video_probe && audio_probe) << video << " + " << audio;
        const std::string v = video_probe->streams.at(0).codec;
        const std::string a = audio_probe->streams.at(0).codec;
        codecs.emplace_back(v, a);
        for (const auto& extension : containers) {
            const auto output = out(v + "-" + a + "." + extension);
            merges.push_back({v + " + " + a + " merged into " + extension,
                              merge_job({media_file(media_->path(video)), video_probe, 0},
                                        {media_file(media_->path(audio)), audio_probe, 0}, output),
                              listed(written_codec(extension, StreamKind::video, v),
                                     written_codec(extension, StreamKind::audio, a))});
        }
    }
    run_all(merges);

    // The Matroska files hold both codecs as they came: each saved as MP4,
    // WebM and MOV.
    const std::pair<OutputFormat, std::string> formats[] = {
        {OutputFormat::mp4, "mp4"}, {OutputFormat::webm, "webm"}, {OutputFormat::mov, "mov"}};
    std::vector<Cell> remuxes;
    for (const auto& [v, a] : codecs) {
        const auto input = out(v + "-" + a + ".mkv");
        auto probe = media::probe_media("/usr/bin/ffprobe", input, "matroska");
        ASSERT_TRUE(probe) << input;
        for (const auto& [format, extension] : formats) {
            auto job = conversion_job(format, {input, "matroska"},
                                      out(v + "-" + a + "-again." + extension), {}, &*probe);
            ASSERT_TRUE(job);
            remuxes.push_back({v + " + " + a + " saved as " + extension, std::move(*job),
                               listed(written_codec(extension, StreamKind::video, v),
                                      written_codec(extension, StreamKind::audio, a))});
        }
    }
    run_all(remuxes);
}

// The sound alone: copied into M4A where M4A holds its codec, else made AAC;
// MP3 and WAV always encode.
TEST_F(ConversionTable, EveryAudioCodecAsSoundAlone) {
    std::vector<Cell> cells;
    for (const auto& source : sources()) {
        if (source.kind != StreamKind::audio)
            continue;
        const auto* probe = media_->probe(source.file);
        ASSERT_NE(probe, nullptr) << source.file;
        const auto input = media_file(media_->path(source.file));
        auto m4a = conversion_job(OutputFormat::m4a, input, out(source.codec + ".m4a"), {}, probe);
        ASSERT_TRUE(m4a);
        cells.push_back({source.codec + " as m4a", std::move(*m4a),
                         written_codec("m4a", StreamKind::audio, source.codec) + ",audio\n"});
        if (source.codec == "opus") {
            for (const auto& [format, codec] :
                 {std::pair{OutputFormat::mp3, "mp3"}, std::pair{OutputFormat::wav, "pcm_s16le"}}) {
                const std::string extension(core::json_name(format));
                auto job = conversion_job(format, input, out("opus." + extension), {}, probe);
                ASSERT_TRUE(job);
                cells.push_back(
                    {"opus as " + extension, std::move(*job), std::string(codec) + ",audio\n"});
            }
        }
    }
    run_all(cells);
}

// A packed sound track (raw frames, which ffprobe reads from 0) starts
// where its first piece's timestamp puts it on the picture's clock, every
// codec of the family alike: with the picture when stamped as it is,
// later by the difference, before it by its lead; the stamp taken in the
// wrap of the 33-bit clock nearest the picture. Without a stamp, or with
// one of another clock (further than a track lasts), it starts with the
// picture. Tracks with timestamps of their own keep them.
TEST(MergeStart, PackedSoundStartsWhereItsStampSays) {
    // The 90-kHz clock wraps after 2^33 ticks: some 95,443.72 s.
    constexpr double kWrapSeconds = 8589934592.0 / 90000;
    const auto ticks = [](double seconds) { return static_cast<std::uint64_t>(seconds * 90000); };
    const auto probe = [](StreamKind kind, double start) {
        media::MediaProbe p;
        media::ProbeStream stream;
        stream.kind = kind;
        stream.codec = kind == StreamKind::video ? "h264" : "ac3";
        stream.start_time = start;
        p.streams.push_back(stream);
        p.start_time = start;
        p.duration = 8;
        return p;
    };
    struct Case {
        std::string name;
        double picture;                      // the picture's first timestamp
        std::string format;                  // the sound track's demuxer
        double sound;                        // its first timestamp as ffprobe reads it
        std::optional<std::uint64_t> stamp;  // its first piece's
        media::MergeDelays delays;
    };
    const Case cases[] = {
        {"aac stamped as the picture", 1.4, "aac", 0, ticks(1.4), {0, 0}},
        {"mp3 stamped as the picture", 1.4, "mp3", 0, ticks(1.4), {0, 0}},
        {"ac3 stamped as the picture", 1.4, "ac3", 0, ticks(1.4), {0, 0}},
        {"eac3 stamped as the picture", 1.4, "eac3", 0, ticks(1.4), {0, 0}},
        {"ac3 a second later", 1.4, "ac3", 0, ticks(2.4), {0, 1}},
        {"aac a second later", 1.4, "aac", 0, ticks(2.4), {0, 1}},
        {"eac3 a second before", 1.4, "eac3", 0, ticks(0.4), {1, 0}},
        {"mp3 with a lead of its own", 1.4, "mp3", 0, ticks(1.2), {0, -0.2}},
        {"ac3 across the wrap", kWrapSeconds - 0.5, "ac3", 0, ticks(0.5), {0, 1}},
        {"eac3 unstamped", 1.4, "eac3", 0, std::nullopt, {0, 0}},
        {"ac3 unstamped", 1.4, "ac3", 0, std::nullopt, {0, 0}},
        {"ac3 of another clock", 1.4, "ac3", 0, ticks(1000), {0, 0}},
        {"MPEG-TS sound keeps its own", 1.4, "mpegts", 2.4, ticks(1.4), {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto video_probe = probe(StreamKind::video, c.picture);
        const auto audio_probe = probe(StreamKind::audio, c.sound);
        const auto job = merge_job({{"video.ts", "mpegts"}, &video_probe, 0},
                                   {{"audio", c.format}, &audio_probe, 0, c.stamp}, "out.mp4");
        EXPECT_NEAR(job.video_delay, c.delays.video, 1e-4);
        EXPECT_NEAR(job.audio_delay, c.delays.audio, 1e-4);
    }
}

// What each container holds, as FFmpeg's muxers take it in their standard
// form; a container the table does not know holds nothing.
TEST(ContainerHolds, CodecsByContainer) {
    struct Case {
        std::string extension;
        StreamKind kind;
        std::string codec;
        bool holds;
    };
    const Case cases[] = {
        {"mp4", StreamKind::audio, "opus", true},
        {"mp4", StreamKind::audio, "flac", false},
        {"mp4", StreamKind::audio, "vorbis", false},
        {"mp4", StreamKind::video, "vp8", false},
        {"MP4", StreamKind::video, "av1", true},
        {"mov", StreamKind::audio, "opus", false},
        {"mov", StreamKind::video, "vp9", false},
        {"mov", StreamKind::audio, "pcm_s16le", true},
        {"m4a", StreamKind::audio, "mp3", false},
        {"m4a", StreamKind::audio, "aac", true},
        {"m4a", StreamKind::video, "h264", false},
        {"webm", StreamKind::audio, "aac", false},
        {"webm", StreamKind::video, "h264", false},
        {"webm", StreamKind::subtitle, "webvtt", true},
        {"mkv", StreamKind::audio, "flac", true},
        {"mkv", StreamKind::other, "bin_data", false},
        {"mp4", StreamKind::other, "timed_id3", false},
        {"ts", StreamKind::video, "h264", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::container_holds(c.extension, c.kind, c.codec), c.holds)
            << c.codec << " in " << c.extension;
    }
}

// A remux keeps the video and audio streams and the subtitles the container
// holds as they are; data streams are left out.
TEST(ContainerHolds, RemuxKeepsWhatTheContainerCanHold) {
    media::MediaProbe probe;
    for (const auto& [kind, codec] :
         {std::pair{StreamKind::video, "vp8"}, std::pair{StreamKind::other, "timed_id3"},
          std::pair{StreamKind::audio, "aac"}, std::pair{StreamKind::subtitle, "webvtt"},
          std::pair{StreamKind::subtitle, "mov_text"}}) {
        media::ProbeStream stream;
        stream.kind = kind;
        stream.codec = codec;
        probe.streams.push_back(stream);
    }
    using media::Coding;
    using media::OutputStream;
    EXPECT_EQ(media::remux_streams(probe, "/w/result.mp4"),
              (std::vector<OutputStream>{{0, StreamKind::video, Coding::encode},
                                         {2, StreamKind::audio, Coding::copy},
                                         {4, StreamKind::subtitle, Coding::copy}}));
    EXPECT_EQ(media::remux_streams(probe, "/w/result.webm"),
              (std::vector<OutputStream>{{0, StreamKind::video, Coding::copy},
                                         {2, StreamKind::audio, Coding::encode},
                                         {3, StreamKind::subtitle, Coding::copy}}));
}

}  // namespace
}  // namespace rurov::download
