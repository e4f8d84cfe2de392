// Streams whose runs (HLS EXT-X-DISCONTINUITY) differ in their sound, as ad
// insertion makes them: an advert of another sample rate or of fewer
// channels spliced before or into the programme, all AAC in MPEG-TS.
// Debian's ffmpeg makes the runs, a local server serves them as an HLS
// playlist, a real download manager saves them in every output the page
// offers, and the saved sound is decoded and its tone measured run by run.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "real_streams_fixture.hpp"
#include "rurov/media/input_format.hpp"

namespace rurov::download {
namespace {

using stream_testing::playlist_of;
using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;
using stream_testing::samples_of;
using stream_testing::Segments;
using stream_testing::SoundRead;

// How a source is cut: one-second MPEG-TS segments with a moving picture;
// one-second packed ADTS segments, each behind the ID3 timestamp tag HLS asks
// of packed audio; or MPEG-TS segments of a tenth of a second, sound alone.
enum class Cut : std::uint8_t { picture, packed, tenths };

// One run's source: a tone of `frequency` Hz at `rate` Hz in `channels`.
struct Source {
    std::string name;
    int frequency;
    int rate;
    int channels;
    int seconds;
    Cut cut = Cut::picture;
    // Where its timestamps start, in seconds: a run that goes on where
    // another stops, as a server stitches it without a tag between.
    int offset = 0;
};

const Source kSources[] = {
    {"ad44", 440, 44100, 2, 2},
    {"ad48mono", 440, 48000, 1, 2},
    {"ad48", 440, 48000, 2, 2},
    {"prog48", 1000, 48000, 2, 4},
    {"prog48mono", 1000, 48000, 1, 4},
    {"ad8", 440, 8000, 2, 2},
    {"ad11", 440, 11025, 2, 2},
    {"ad12", 440, 12000, 2, 2},
    {"ad16", 440, 16000, 2, 2},
    {"ad22", 440, 22050, 2, 2},
    {"ad22mono", 440, 22050, 1, 2},
    {"ad24", 440, 24000, 2, 2},
    {"ad32", 440, 32000, 2, 2},
    {"ad64", 440, 64000, 2, 2},
    {"ad88", 440, 88200, 2, 2},
    {"ad96", 440, 96000, 2, 2},
    {"packed44", 440, 44100, 2, 2, Cut::packed},
    {"packed48", 1000, 48000, 2, 4, Cut::packed},
    {"tenths44", 1000, 44100, 2, 13, Cut::tenths},
    {"tenths48", 1000, 48000, 2, 13, Cut::tenths},
    {"ad44at2", 440, 44100, 2, 2, Cut::picture, 2},
    {"ad44at4", 440, 44100, 2, 2, Cut::picture, 4},
    {"ad22at2", 440, 22050, 2, 2, Cut::picture, 2},
    {"prog48at2", 1000, 48000, 2, 4, Cut::picture, 2},
    {"packed44at2", 440, 44100, 2, 2, Cut::packed, 2},
    {"packed48at2", 1000, 48000, 2, 4, Cut::packed, 2},
};

// The source named `name`.
const Source& source_named(const std::string& name) {
    return *std::ranges::find(kSources, name, &Source::name);
}

// The seconds an "#EXTINF:" line states.
double seconds_of(const std::string& info) {
    return std::strtod(info.c_str() + std::strlen("#EXTINF:"), nullptr);
}

class Media : public stream_testing::ServedMedia {
  public:
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        // Made three at a time: the suite's media takes ffmpeg some seconds.
        ok_ = stream_testing::all_made(std::size(kSources),
                                       [&](std::size_t i) { return make(kSources[i]); });
        if (!ok_)
            return;
        for (const auto& source : kSources) {
            const auto& d = dir_.path();
            const std::string base = source.name;
            segments_[base] = stream_testing::playlist_pieces(read_file(d / (base + ".m3u8")));
            // Packed pieces are stamped on the clock of the MPEG-TS pieces
            // cut from the same sound, as a packager stamps them: FFmpeg's
            // starts 1.4 s on, the encoder's priming before it.
            double at = source.offset + 1.4 - 1024.0 / source.rate;
            for (const auto& [info, name] : segments_[base]) {
                std::string body = read_file(d / name);
                if (source.cut == Cut::packed) {
                    body = stream_testing::id3_tag(stream_testing::timestamp_frame(
                               static_cast<std::uint64_t>(at * 90000))) +
                           body;
                }
                at += seconds_of(info);
                files_["/" + name] = std::move(body);
            }
            ok_ = segments_[base].size() >= 2;
            if (!ok_)
                return;
        }
    }

    // As kept.
    using ServedMedia::ServedMedia;

    const Segments& segments(const std::string& source) const { return segments_.at(source); }
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    bool make(const Source& source) const {
        const auto& d = dir_.path();
        const std::string base = source.name;
        const std::string seconds = std::to_string(source.seconds);
        const std::string sound = "-f lavfi -i sine=frequency=" + std::to_string(source.frequency) +
                                  ":sample_rate=" + std::to_string(source.rate) +
                                  ":duration=" + seconds;
        const std::string aac = "-c:a aac -b:a 64k -ac " + std::to_string(source.channels);
        const std::string offset =
            source.offset != 0 ? " -output_ts_offset " + std::to_string(source.offset) : "";
        switch (source.cut) {
            case Cut::picture:
                return stream_testing::run_ffmpeg(
                    {"-f lavfi -i testsrc=size=160x120:rate=25:duration=" + seconds, sound,
                     "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p", aac,
                     offset, "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                     quote(d / (base + "%03d.ts")), quote(d / (base + ".m3u8"))});
            case Cut::packed:
                return stream_testing::run_ffmpeg(
                    {sound, aac,
                     "-f segment -segment_time 1 -segment_format adts -segment_list_type m3u8",
                     "-segment_list", quote(d / (base + ".m3u8")), quote(d / (base + "%03d.aac"))});
            case Cut::tenths:
                return stream_testing::run_ffmpeg(
                    {sound, aac, "-f hls -hls_time 0.1 -hls_playlist_type vod",
                     "-hls_segment_filename", quote(d / (base + "%03d.ts")),
                     quote(d / (base + ".m3u8"))});
        }
        return false;
    }
};

// The frequency of each window of `window` samples of 48-kHz `samples`,
// counted by the sine's zero crossings.
std::vector<double> frequencies(const std::vector<std::int16_t>& samples, std::size_t window) {
    std::vector<double> out;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        int crossings = 0;
        for (std::size_t i = at + 1; i < at + window; ++i) {
            if ((samples[i] < 0) != (samples[i - 1] < 0))
                ++crossings;
        }
        out.push_back(crossings / 2.0 / (static_cast<double>(window) / 48000.0));
    }
    return out;
}

// The tones of 48-kHz `samples`, in order: the dominant
// frequency of every quarter second, windows of one tone within 2 % of each
// other taken together and those of under a second (the changes, the
// encoder's start) left out.
std::vector<double> tones(const std::vector<std::int16_t>& samples) {
    const std::vector<double> per_window = frequencies(samples, 12000);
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

// The seconds at which 48-kHz `samples` go from each of `expected` (tones
// in Hz, in order) to the next: the start of the first fiftieth of a second
// from which the next tone holds for a fifth of a second. Missing changes
// are left out.
std::vector<double> tone_changes(const std::vector<std::int16_t>& samples,
                                 const std::vector<double>& expected) {
    constexpr std::size_t kWindow = 960;
    const std::vector<double> per_window = frequencies(samples, kWindow);
    const auto is = [&](std::size_t w, double tone) {
        return w < per_window.size() && std::abs(per_window[w] - tone) <= 0.15 * tone;
    };
    std::vector<double> out;
    std::size_t w = 0;
    for (std::size_t next = 1; next < expected.size(); ++next) {
        for (; w < per_window.size(); ++w) {
            int held = 0;
            for (std::size_t h = w; h < w + 10; ++h)
                held += is(h, expected[next]) ? 1 : 0;
            if (is(w, expected[next]) && held >= 8)
                break;
        }
        if (w == per_window.size())
            break;
        out.push_back(static_cast<double>(w * kWindow) / 48000.0);
    }
    return out;
}

// The loudest frequency of `samples` (48 kHz) from `low` to `high` Hz, in
// steps of `step` Hz, by the power Goertzel's filter finds at each.
double loudest(const std::vector<std::int16_t>& samples, double low, double high, double step) {
    double best = low;
    double best_power = -1;
    for (double f = low; f <= high; f += step) {
        const double coefficient = 2 * std::cos(2 * M_PI * f / 48000.0);
        double previous = 0;
        double before = 0;
        for (const std::int16_t sample : samples) {
            const double now = sample + coefficient * previous - before;
            before = previous;
            previous = now;
        }
        const double power =
            previous * previous + before * before - coefficient * previous * before;
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

// Seconds of the file's first sound stream, decoded.
double sound_seconds(const std::filesystem::path& file) {
    return static_cast<double>(samples_of(file, SoundRead::decoded).size()) / 48000.0;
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

// A small disk that fills: a tmpfs of `bytes` mounted over `folder` for the
// object's life. Only root may mount; `why_not` says why nothing is.
class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
        std::filesystem::create_directories(folder);
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            why_not_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_not_;
};

class AudioRunsTest : public stream_testing::RealStreamsTest<Media> {
  protected:
    // Time for one download, three at once on a busy machine.
    static constexpr std::chrono::seconds kBudget{180};

    // Serves `runs` as the playlist `name`.m3u8 and saves its only row as
    // `output`; with `rendition`, as the picture of a master's variant and,
    // again, as its sound rendition, which the merge takes. The task as it
    // ended.
    core::Task download(const std::string& name, const std::vector<Segments>& runs,
                        core::OutputFormat output, bool rendition) {
        server_.put("/" + name + ".m3u8", playlist_of(runs));
        if (!rendition)
            return download_first_row("/" + name + ".m3u8", output, kBudget);
        server_.put("/" + name + "-master.m3u8",
                    stream_testing::master_with_sound(name + ".m3u8", name + ".m3u8"));
        return download_first_row("/" + name + "-master.m3u8", output, kBudget);
    }

    // Serves `picture` as a master's variant and `sound` as its sound
    // rendition, and saves its only row as `output`.
    core::Task download_apart(const std::string& name, const std::vector<Segments>& picture,
                              const std::vector<Segments>& sound, core::OutputFormat output) {
        server_.put("/" + name + "-v.m3u8", playlist_of(picture));
        server_.put("/" + name + "-a.m3u8", playlist_of(sound));
        server_.put("/" + name + "-master.m3u8",
                    stream_testing::master_with_sound(name + "-v.m3u8", name + "-a.m3u8"));
        return download_first_row("/" + name + "-master.m3u8", output, kBudget);
    }

    // The seconds `run` plays when its sound is decoded alone: the whole of
    // an MPEG-TS run, or every packed segment on its own. Any thread.
    double run_seconds(const Segments& run) {
        std::string key;
        for (const auto& segment : run)
            key += segment.second + " ";
        {
            std::lock_guard lock(alone_mutex_);
            if (const auto known = alone_.find(key); known != alone_.end())
                return known->second;
        }
        const auto& files = media_->files();
        const auto file = dir_ / ("alone" + std::to_string(++alone_files_));
        double seconds = 0;
        std::string joined;
        for (const auto& [info, name] : run) {
            if (name.ends_with(".aac")) {
                stream_testing::write_file(file, files.at("/" + name));
                seconds += sound_seconds(file);
            } else {
                joined += files.at("/" + name);
            }
        }
        if (!joined.empty()) {
            stream_testing::write_file(file, joined);
            seconds += sound_seconds(file);
        }
        std::lock_guard lock(alone_mutex_);
        alone_[key] = seconds;
        return seconds;
    }

    // The bytes the server sends for `runs`.
    std::uint64_t served_bytes(const std::vector<Segments>& runs) const {
        std::uint64_t sum = 0;
        for (const auto& run : runs) {
            for (const auto& segment : run)
                sum += media_->files().at("/" + segment.second).size();
        }
        return sum;
    }

  private:
    std::mutex alone_mutex_;
    std::map<std::string, double> alone_;  // run_seconds by the run's segment names
    std::atomic<int> alone_files_ = 0;
};

// Every run's sound is made on its own from its own rate and channels,
// whatever rate an advert comes in and wherever it stands, packed or in
// MPEG-TS, with or without ffprobe, in every output the page offers: each
// run plays at its pitch, for as long as its picture lasts (where the runs
// are laid end to end) or as it lasts alone, and each change is heard where
// the picture's run changes; the file states the rate and channels of most
// of the stream.
TEST_F(AudioRunsTest, EveryRunKeepsItsPitch) {
    using core::OutputFormat;
    const auto runs = [&](const std::string& source) -> const Segments& {
        return media_->segments(source);
    };
    const auto first_half = [&](const std::string& source) {
        const Segments& all = runs(source);
        return Segments(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
    };
    const auto second_half = [&](const std::string& source) {
        const Segments& all = runs(source);
        return Segments(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    };
    const auto midroll = [&](const std::string& programme, const std::string& advert) {
        return std::vector<Segments>{first_half(programme), runs(advert), second_half(programme)};
    };
    // Runs of a tenth of a second, one from each rate in turn.
    std::vector<Segments> tenths;
    for (std::size_t i = 0; i < runs("tenths44").size() && i < runs("tenths48").size(); ++i) {
        tenths.push_back({runs("tenths48")[i]});
        tenths.push_back({runs("tenths44")[i]});
    }
    ASSERT_GE(tenths.size(), 240u);

    struct Case {
        std::string name;
        std::vector<Segments> runs;  // the picture's, and the sound's unless `sound` has some
        std::vector<OutputFormat> outputs;
        std::vector<double> tones;  // of the runs, in order
        std::uint32_t channels = 2;
        std::vector<Segments> sound = {};  // a sound rendition of its own
        bool rendition = false;            // the runs' playlist again as their sound rendition
        bool ffprobe = true;
        // Each run's sound lasts as long as its picture (no advert at a
        // rate whose encoder's priming outlasts a tenth of a second): each
        // change is heard where the picture's run changes.
        bool in_step = false;
    };
    const std::vector<OutputFormat> every = {
        OutputFormat::mp4,  OutputFormat::mkv, OutputFormat::m4a, OutputFormat::mov,
        OutputFormat::webm, OutputFormat::mp3, OutputFormat::wav, OutputFormat::original};
    // The longest first, so that three at once end together.
    const Case cases[] = {
        {"tenths", tenths, {OutputFormat::mp4}, {1000}},
        {"packed",
         midroll("prog48", "ad44"),
         {OutputFormat::mp4},
         {1000, 440, 1000},
         2,
         midroll("packed48", "packed44"),
         false,
         true,
         true},
        {"preroll", {runs("ad44"), runs("prog48")}, every, {440, 1000}},
        {"midroll",
         midroll("prog48", "ad44"),
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::m4a},
         {1000, 440, 1000}},
        {"mono",
         {runs("ad48mono"), runs("prog48")},
         {OutputFormat::mp4, OutputFormat::m4a},
         {440, 1000}},
        {"rendition",
         {runs("ad44"), runs("prog48")},
         {OutputFormat::mp4, OutputFormat::mkv},
         {440, 1000},
         2,
         {},
         true},
        {"same",
         {runs("ad48"), runs("prog48")},
         {OutputFormat::mp4, OutputFormat::mkv, OutputFormat::m4a},
         {440, 1000}},
        {"pre8", {runs("ad8"), runs("prog48")}, {OutputFormat::mp4}, {440, 1000}},
        {"pre16", {runs("ad16"), runs("prog48")}, {OutputFormat::mkv}, {440, 1000}},
        {"pre22", {runs("ad22"), runs("prog48")}, {OutputFormat::mp4}, {440, 1000}},
        {"pre64", {runs("ad64"), runs("prog48")}, {OutputFormat::mp3}, {440, 1000}},
        {"mid11", midroll("prog48", "ad11"), {OutputFormat::m4a}, {1000, 440, 1000}},
        {"mid24", midroll("prog48", "ad24"), {OutputFormat::wav}, {1000, 440, 1000}},
        {"mid88", midroll("prog48", "ad88"), {OutputFormat::mov}, {1000, 440, 1000}},
        {"mid96", midroll("prog48", "ad96"), {OutputFormat::mp4}, {1000, 440, 1000}},
        {"post12", {runs("prog48"), runs("ad12")}, {OutputFormat::mkv}, {1000, 440}},
        {"post32", {runs("prog48"), runs("ad32")}, {OutputFormat::webm}, {1000, 440}},
        {"post44",
         {runs("prog48"), runs("ad44")},
         {OutputFormat::mp4},
         {1000, 440},
         2,
         {},
         false,
         true,
         true},
        {"mono22", midroll("prog48", "ad22mono"), {OutputFormat::mp4}, {1000, 440, 1000}},
        {"stereo-in-mono", {runs("ad44"), runs("prog48mono")}, {OutputFormat::mkv}, {440, 1000}, 1},
        {"no-ffprobe-pre44",
         {runs("ad44"), runs("prog48")},
         {OutputFormat::mp4},
         {440, 1000},
         2,
         {},
         false,
         false,
         true},
        {"no-ffprobe-mid22",
         midroll("prog48", "ad22"),
         {OutputFormat::mkv},
         {1000, 440, 1000},
         2,
         {},
         false,
         false},
        {"no-ffprobe-packed",
         midroll("prog48", "ad44"),
         {OutputFormat::mkv},
         {1000, 440, 1000},
         2,
         midroll("packed48", "packed44"),
         false,
         false,
         true},
    };
    // The seconds the pieces of `run` state.
    const auto stated = [](const Segments& run) {
        double seconds = 0;
        for (const auto& segment : run)
            seconds += seconds_of(segment.first);
        return seconds;
    };
    // Each case saved in each of its outputs and heard on its own.
    const auto check = [&](const Case& c, OutputFormat output) {
        SCOPED_TRACE(c.name + " as " + std::string(core::json_name(output)));
        const auto task = c.sound.empty() ? download(c.name, c.runs, output, c.rendition)
                                          : download_apart(c.name, c.runs, c.sound, output);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        EXPECT_EQ(decoder_errors(saved), "");
        if (output != OutputFormat::original) {
            EXPECT_EQ(declared_sound(saved), "48000," + std::to_string(c.channels));
        }
        const std::vector<Segments>& sound = c.sound.empty() ? c.runs : c.sound;
        const auto samples = samples_of(saved, SoundRead::decoded);
        const double heard_seconds = static_cast<double>(samples.size()) / 48000.0;
        if (c.name == "tenths") {
            // Runs too short to be told apart by ear: the whole is one
            // tone, where a run played at the other's rate would be heard
            // 9 % off it.
            EXPECT_NEAR(loudest(samples, 880, 1120, 4), 1000, 8);
            // Each run's own length is the length its segment states.
            double all = 0;
            for (const auto& run : sound)
                all += stated(run);
            EXPECT_NEAR(heard_seconds, all, 0.1);
            return;
        }
        const auto heard = tones(samples);
        ASSERT_EQ(heard.size(), c.tones.size()) << ::testing::PrintToString(heard);
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i], c.tones[i], c.tones[i] * 0.01) << "run " << i;
        // Nothing lost or doubled beyond about a frame at each change: the
        // sound lasts as long as its runs' pictures where the runs are laid
        // end to end (packed sound and a stream saved as it came are not),
        // else as its runs alone, and each change is heard where the runs
        // before it end.
        const bool laid = c.ffprobe && c.sound.empty() && output != OutputFormat::original;
        std::vector<double> ends;
        double alone = 0;
        for (const auto& run : sound) {
            alone += laid ? stated(run) : run_seconds(run);
            ends.push_back(alone);
        }
        ends.pop_back();
        EXPECT_NEAR(heard_seconds, alone, 0.03 * static_cast<double>(sound.size()));
        const auto changes = tone_changes(samples, c.tones);
        ASSERT_EQ(changes.size(), ends.size()) << ::testing::PrintToString(changes);
        for (std::size_t i = 0; i < changes.size(); ++i)
            EXPECT_NEAR(changes[i], ends[i], 0.08 + 0.03 * static_cast<double>(i))
                << "change " << i;
        if (!c.in_step)
            return;
        double at = 0;
        for (std::size_t r = 0; r + 1 < c.runs.size(); ++r) {
            at += stated(c.runs[r]);
            EXPECT_NEAR(changes[r], at, 0.1) << "change " << r << " beside the picture";
        }
    };
    for (const bool ffprobe : {true, false}) {
        if (!ffprobe)
            use_tools(std::make_shared<testing::FfmpegAlone>());
        std::vector<std::pair<const Case*, OutputFormat>> group;
        for (const auto& c : cases) {
            for (const auto output : c.outputs) {
                if (c.ffprobe == ffprobe)
                    group.emplace_back(&c, output);
            }
        }
        stream_testing::three_at_once(
            group.size(), [&](std::size_t i) { check(*group[i].first, group[i].second); });
    }
}

// A run after the one that joined the track, whose pieces are gone, reads
// the runs from the joined track and still makes each keep its pitch: an
// MPEG-TS track, and packed audio beside a picture, joined without its tags.
TEST_F(AudioRunsTest, ARunAfterTheJoinStillKeepsThePitch) {
    const auto& programme = media_->segments("prog48");
    const auto& packed = media_->segments("packed48");
    const Segments first_half(programme.begin(), programme.begin() + 2);
    const Segments second_half(programme.begin() + 2, programme.end());
    const Segments packed_first(packed.begin(), packed.begin() + 2);
    const Segments packed_second(packed.begin() + 2, packed.end());
    const std::vector<Segments> picture = {first_half, media_->segments("ad44"), second_half};
    const std::vector<Segments> sound = {packed_first, media_->segments("packed44"), packed_second};
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "packed sound apart" : "one MPEG-TS track");
        auto tools = std::make_shared<LateFfmpeg>();
        use_tools(tools);
        const std::string name = apart ? "again-apart" : "again";
        const auto failed = apart ? download_apart(name, picture, sound, core::OutputFormat::mp4)
                                  : download(name, {media_->segments("ad44"), programme},
                                             core::OutputFormat::mp4, false);
        ASSERT_EQ(failed.status, core::TaskStatus::failed);
        ASSERT_TRUE(failed.error.value_or("").starts_with("FFmpeg не смог обработать запись"))
            << failed.error.value_or("");

        tools->ready = true;
        ASSERT_TRUE(manager_->resume(failed.id));
        core::Task ended;
        ASSERT_TRUE(testing::wait_until_ended(*store_, failed.id, ended, std::chrono::seconds(60)));
        ASSERT_EQ(ended.status, core::TaskStatus::completed) << ended.error.value_or("");
        const auto heard = tones(samples_of(ended.output_path, SoundRead::decoded));
        const std::vector<double> expected =
            apart ? std::vector<double>{1000, 440, 1000} : std::vector<double>{440, 1000};
        ASSERT_EQ(heard.size(), expected.size()) << ::testing::PrintToString(heard);
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i], expected[i], expected[i] * 0.01) << "run " << i;
        EXPECT_EQ(declared_sound(ended.output_path), "48000,2");
    }
}

// Sound made run by run is raw samples, many times the stream's bytes: a
// disk that holds the stream but not those samples refuses the download
// before FFmpeg fills it, saying how much room it needs.
TEST_F(AudioRunsTest, SoundThatCannotFitIsRefusedBeforeItIsMade) {
    const std::vector<Segments> runs = {media_->segments("ad44"), media_->segments("prog48")};
    // Six seconds of 16-bit stereo at the programme's 48 kHz.
    const std::uint64_t samples = std::uint64_t{6} * 48000 * 2 * 2;
    const std::uint64_t disk = 2 * served_bytes(runs) + 256 * 1024;
    ASSERT_LT(disk, samples);
    const SmallDisk small(dir_ / "downloads", disk);
    if (!small.mounted())
        GTEST_SKIP() << small.why_not();
    const auto task = download("roomless", runs, core::OutputFormat::mp4, false);
    ASSERT_EQ(task.status, core::TaskStatus::failed);
    EXPECT_TRUE(
        task.error.value_or("").starts_with("Недостаточно места на диске: для загрузки нужно "))
        << task.error.value_or("");
    EXPECT_FALSE(std::filesystem::exists(task.output_path));
}

// A disk that fills while FFmpeg writes the file is said as a full disk is
// said for our own writes, with what is kept for another try; not in
// FFmpeg's English.
TEST_F(AudioRunsTest, ADiskThatFillsUnderFfmpegIsSaidAsAFullDisk) {
    // One run (a stream of runs makes its sound apart, whose room is asked
    // first): the pieces in flight while the track is joined take a little
    // room beside it.
    const std::vector<Segments> runs = {media_->segments("prog48")};
    // Room for the stream and a third as much again: not for its copy.
    const SmallDisk small(dir_ / "downloads", served_bytes(runs) * 4 / 3);
    if (!small.mounted())
        GTEST_SKIP() << small.why_not();
    const auto task = download("filled", runs, core::OutputFormat::mkv, false);
    ASSERT_EQ(task.status, core::TaskStatus::failed);
    EXPECT_TRUE(task.error.value_or("").starts_with(
        "Ошибка записи файла: на диске не осталось места. Для повтора сохранено уже скачанное ("))
        << task.error.value_or("");
    EXPECT_FALSE(std::filesystem::exists(task.output_path));
}

// One piece of a stitched stream: segments of the sources served one after
// another as one body (of packed audio, the first one's timestamp tag
// alone), with an EXT-X-DISCONTINUITY before it or not.
struct Stitch {
    std::vector<std::pair<std::string, std::size_t>> segments;  // source, segment
    bool tagged = false;
};

// Segments [from, to) of `source`, a piece each, the first tagged or not.
std::vector<Stitch> pieces_of(const std::string& source, std::size_t from, std::size_t to,
                              bool tagged = false) {
    std::vector<Stitch> out;
    for (std::size_t i = from; i < to; ++i)
        out.push_back({{{source, i}}, tagged && i == from});
    return out;
}

std::vector<Stitch> operator+(std::vector<Stitch> a, const std::vector<Stitch>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Where servers stitch an advert of another rate or channels into the
// programme without the tag that RFC 8216 asks for (its timestamps go on
// where the programme's stop), or change the rate inside a piece of packed
// audio: each part is still found by its shape, plays at its own pitch for
// as long as it lasts alone, and the file states the programme's rate.
TEST_F(AudioRunsTest, ARunIsFoundByItsShapeTaggedOrNot) {
    using core::OutputFormat;
    struct Case {
        std::string name;
        std::vector<Stitch> picture;  // with its sound, unless `sound` has pieces
        std::vector<Stitch> sound;    // a rendition of its own
        OutputFormat output;
        std::uint32_t channels = 2;
    };
    const auto programme = [](std::size_t from, std::size_t to) {
        return pieces_of(from < 2 ? "prog48" : "prog48at2", from, to);
    };
    const auto packed = [](std::size_t from, std::size_t to) {
        return pieces_of(from < 2 ? "packed48" : "packed48at2", from, to);
    };
    const auto midroll = programme(0, 2) + pieces_of("ad44at2", 0, 2) + programme(2, 4);
    const Case cases[] = {
        {"shape-mid44", midroll, {}, OutputFormat::mp4},
        {"shape-mid44-mkv", midroll, {}, OutputFormat::mkv},
        {"shape-mid22",
         programme(0, 2) + pieces_of("ad22at2", 0, 2) + programme(2, 4),
         {},
         OutputFormat::mp4},
        {"shape-pre22",
         pieces_of("ad22", 0, 2) + pieces_of("prog48at2", 0, 4),
         {},
         OutputFormat::m4a},
        {"shape-post44",
         pieces_of("prog48", 0, 4) + pieces_of("ad44at4", 0, 2),
         {},
         OutputFormat::mkv},
        {"shape-mono",
         pieces_of("ad48mono", 0, 2) + pieces_of("prog48at2", 0, 4),
         {},
         OutputFormat::mp4},
        // The advert tagged, the programme after it not.
        {"shape-half-tagged",
         programme(0, 2) + pieces_of("ad44at2", 0, 2, true) + programme(2, 4),
         {},
         OutputFormat::mp4},
        {"shape-packed-apart", midroll,
         packed(0, 2) + pieces_of("packed44at2", 0, 2) + packed(2, 4), OutputFormat::mp4},
        {"shape-packed",
         {},
         packed(0, 2) + pieces_of("packed44at2", 0, 2) + packed(2, 4),
         OutputFormat::m4a},
        // The advert starts and ends inside pieces, whose first frames are
        // all the programme's.
        {"shape-inside-pieces",
         {},
         packed(0, 1) +
             std::vector<Stitch>{
                 {{{"packed48", 1}, {"packed44at2", 0}, {"packed44at2", 1}, {"packed48at2", 2}}}} +
             packed(3, 4),
         OutputFormat::m4a},
        {"shape-inside-one-piece",
         {},
         {{{{"packed48", 0},
            {"packed48", 1},
            {"packed44at2", 0},
            {"packed44at2", 1},
            {"packed48at2", 2},
            {"packed48at2", 3}}}},
         OutputFormat::mp4},
    };
    // Serves `pieces` as `name`.m3u8: its text.
    const auto serve = [&](const std::string& name, const std::vector<Stitch>& pieces) {
        std::string text =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        const auto& files = media_->files();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string body;
            double seconds = 0;
            std::string extension;
            for (const auto& [source, segment] : pieces[i].segments) {
                const auto& [info, file] = media_->segments(source).at(segment);
                std::string bytes = files.at("/" + file);
                if (!body.empty() && file.ends_with(".aac")) {
                    const auto tag = media::id3v2_tag_size(std::span(
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                    bytes.erase(0, tag);
                }
                body += bytes;
                seconds += seconds_of(info);
                extension = file.substr(file.rfind('.'));
            }
            const std::string piece = name + "-" + std::to_string(i) + extension;
            server_.put("/" + piece, std::move(body));
            if (pieces[i].tagged)
                text += "#EXT-X-DISCONTINUITY\n";
            text += "#EXTINF:" + std::to_string(seconds) + ",\n" + piece + "\n";
        }
        server_.put("/" + name + ".m3u8", text + "#EXT-X-ENDLIST\n");
    };
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name + " as " + std::string(core::json_name(c.output)));
        std::string path = "/" + c.name + ".m3u8";
        if (c.picture.empty()) {
            serve(c.name, c.sound);
        } else if (c.sound.empty()) {
            serve(c.name, c.picture);
        } else {
            serve(c.name + "-v", c.picture);
            serve(c.name + "-a", c.sound);
            path = "/" + c.name + "-master.m3u8";
            server_.put(path,
                        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\","
                        "DEFAULT=YES,URI=\"" +
                            c.name +
                            "-a.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,"
                            "CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n" +
                            c.name + "-v.m3u8\n");
        }
        const auto task = download_first_row(path, c.output, kBudget);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        EXPECT_EQ(decoder_errors(saved), "");
        EXPECT_EQ(declared_sound(saved), "48000," + std::to_string(c.channels));

        // The parts the sound is stitched of: the segments of one source
        // in a row, whichever pieces carry them.
        std::vector<Segments> parts;
        std::vector<double> part_tones;
        std::string last;
        for (const auto& piece : c.sound.empty() ? c.picture : c.sound) {
            for (const auto& [source, segment] : piece.segments) {
                if (source != last) {
                    parts.emplace_back();
                    part_tones.push_back(source_named(source).frequency);
                }
                parts.back().push_back(media_->segments(source).at(segment));
                last = source;
            }
        }
        // Each part lasts as long as its picture where the runs are laid
        // end to end (sound and picture in one MPEG-TS track), else as it
        // does alone, and each change of tone is heard where the parts
        // before it end.
        const bool laid = c.sound.empty() && !c.picture.empty();
        std::vector<double> expected = {part_tones[0]};
        std::vector<double> ends;
        double alone = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (laid) {
                for (const auto& segment : parts[i])
                    alone += seconds_of(segment.first);
            } else {
                alone += run_seconds(parts[i]);
            }
            if (i + 1 < parts.size() && part_tones[i + 1] != part_tones[i]) {
                expected.push_back(part_tones[i + 1]);
                ends.push_back(alone);
            }
        }
        const auto samples = samples_of(saved, SoundRead::decoded);
        const auto heard = tones(samples);
        ASSERT_EQ(heard.size(), expected.size()) << ::testing::PrintToString(heard);
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i], expected[i], expected[i] * 0.01) << "part " << i;
        EXPECT_NEAR(static_cast<double>(samples.size()) / 48000.0, alone,
                    0.03 * static_cast<double>(parts.size()));
        const auto changes = tone_changes(samples, expected);
        ASSERT_EQ(changes.size(), ends.size()) << ::testing::PrintToString(changes);
        for (std::size_t i = 0; i < changes.size(); ++i)
            EXPECT_NEAR(changes[i], ends[i], 0.08 + 0.03 * static_cast<double>(i))
                << "change " << i;
    };
    stream_testing::three_at_once(std::size(cases), [&](std::size_t i) { check(cases[i]); });
}

}  // namespace
}  // namespace rurov::download
