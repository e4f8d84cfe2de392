#include "rurov/media/ffmpeg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <system_error>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/process.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "tool_files.hpp"

namespace rurov::media {

namespace {

// A progress block is parsed at its "progress=" line; a stream that never
// sends one must not grow the block without end.
constexpr size_t kMaxBlockLines = 1024;
constexpr size_t kStderrTailLines = 20;

// FFmpeg 5.1 exits with 0 when writing its output's end or closing the file
// fails ("Error writing trailer of out.mkv: No space left on device"),
// leaving a cut file: such a line fails the job whatever the status says.
bool output_unfinished(const std::deque<std::string>& tail) {
    return std::ranges::any_of(tail, [](std::string_view line) {
        return line.contains("Error writing trailer") || line.contains("Error closing file");
    });
}

// How a job's files are told to the tool: by their paths, or as the
// descriptors a ToolFiles opened for them.
struct Names {
    const detail::ToolFiles* files = nullptr;
    std::string operator()(const std::filesystem::path& path) const {
        return files != nullptr ? files->name(path) : detail::path_argument(path);
    }
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void audio_codec(std::vector<std::string>& args, const ExtractAudioJob& job) {
    if (job.copy && !job.audio_shape && !job.sound) {
        args.insert(args.end(), {"-c:a", "copy"});
        return;
    }
    switch (job.format) {
        case AudioFormat::mp3:
            args.insert(args.end(), {"-c:a", "libmp3lame", "-q:a", "2"});
            break;
        case AudioFormat::m4a:
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
            break;
        case AudioFormat::wav:
            args.insert(args.end(), {"-c:a", "pcm_s16le"});
            break;
    }
}

// The first audio stream of the output tagged with `language` (an ISO 639-2
// code), when there is one: what the track's manifest says, where the media
// itself names none.
void audio_language(std::vector<std::string>& args, const std::string& language) {
    if (!language.empty())
        args.insert(args.end(), {"-metadata:s:a:0", "language=" + language});
}

void faststart(std::vector<std::string>& args, const std::filesystem::path& output) {
    if (wants_faststart(output))
        args.insert(args.end(), {"-movflags", "+faststart"});
}

// The container a file's extension names, in ASCII lower case ("" without one).
std::string extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return {};
    return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

// What each container holds as it comes, by FFmpeg's codec names, each list
// of names separated by spaces ("*": every codec): what its muxer writes in
// the container's standard form (FFmpeg also writes Vorbis into MP4 and
// MOV, under tags no player reads).
struct Holds {
    std::string_view extensions;
    std::string_view video;
    std::string_view audio;
    std::string_view subtitle;
};

constexpr Holds kHolds[] = {
    {"mp4 m4v", "h264 hevc vp9 av1 mpeg4 mpeg2video mpeg1video mjpeg png",
     "aac mp3 mp2 opus ac3 eac3 alac", "mov_text"},
    {"mov", "h264 hevc mpeg4 mpeg2video mpeg1video mjpeg png prores",
     "aac mp3 mp2 ac3 eac3 alac pcm_s16le pcm_s16be pcm_s24le pcm_s24be pcm_f32le", "mov_text"},
    {"m4a", "", "aac alac ac3", ""},
    {"mkv mka", "*", "*", "subrip ass ssa webvtt dvb_subtitle hdmv_pgs_subtitle dvd_subtitle"},
    {"webm", "vp8 vp9 av1", "opus vorbis", "webvtt"},
};

// Whether `word` is one of the space-separated `list`.
bool listed(std::string_view list, std::string_view word) {
    if (word.empty())
        return false;
    if (list == "*")
        return true;
    while (!list.empty()) {
        const auto space = list.find(' ');
        if (list.substr(0, space) == word)
            return true;
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    return false;
}

// Moves the next input's timestamps on by `seconds` after FFmpeg has moved
// its start to 0.
void delay(std::vector<std::string>& args, double seconds) {
    if (seconds != 0)
        args.insert(args.end(), {"-itsoffset", detail::seconds_text(seconds)});
}

// The arguments that write output stream `index` of `kind` with the output
// container's own codec (see Coding).
void encoder(std::vector<std::string>& args, const std::filesystem::path& output, StreamKind kind,
             std::string_view index) {
    const bool webm = extension_of(output) == "webm";
    const std::string at(index);
    if (kind == StreamKind::audio) {
        if (webm) {
            args.insert(args.end(), {"-c:" + at, "libopus", "-b:" + at, "160k"});
        } else {
            args.insert(args.end(), {"-c:" + at, "aac", "-b:" + at, "192k"});
        }
    } else if (webm) {
        args.insert(args.end(), {"-c:" + at, "libvpx-vp9", "-crf:" + at, "32", "-b:" + at, "0",
                                 "-row-mt:" + at, "1"});
    } else {
        args.insert(args.end(),
                    {"-c:" + at, "libx264", "-crf:" + at, "20", "-preset:" + at, "veryfast"});
    }
}

void coding(std::vector<std::string>& args, const std::filesystem::path& output, StreamKind kind,
            Coding how, std::string_view index) {
    if (how == Coding::copy) {
        args.insert(args.end(), {"-c:" + std::string(index), "copy"});
    } else {
        encoder(args, output, kind, index);
    }
}

// Every audio stream of the output made in `shape`. aresample's async mode
// keeps the sound's timestamps continuous where FFmpeg starts its filters
// anew at each change of the input's rate or channels.
void reshape(std::vector<std::string>& args, const std::filesystem::path& output,
             const std::optional<AudioShape>& shape) {
    if (!shape)
        return;
    const std::uint32_t rate = extension_of(output) == "webm" ? 48000 : shape->sample_rate;
    args.insert(args.end(), {"-ar", std::to_string(rate), "-ac", std::to_string(shape->channels),
                             "-af", "aresample=async=1"});
}

// Sound made beforehand as the next input, `seconds` after the start.
void sound_input(std::vector<std::string>& args, const MadeSound& sound, double seconds,
                 const Names& name) {
    delay(args, seconds);
    args.insert(args.end(), {"-format_whitelist", "s16le", "-f", "s16le", "-ar",
                             std::to_string(sound.shape.sample_rate), "-ac",
                             std::to_string(sound.shape.channels), "-i", name(sound.file)});
}

// The arguments of a SoundJob but its output: one input per span, each read
// through the subfile protocol, and the graph that makes each span's sound
// on its own (its own resampler, timed by its samples from 0) and joins them.
void sound_arguments(std::vector<std::string>& args, const SoundJob& job, const Names& name) {
    const bool cut = !job.cuts.empty() && job.cuts.size() == job.spans.size();
    // Cuts are told on each run's own clock, which FFmpeg would otherwise
    // move to start at 0.
    if (cut)
        args.emplace_back("-copyts");
    std::string graph;
    std::string joined;
    for (std::size_t i = 0; i < job.spans.size(); ++i) {
        detail::append_input_argument(
            args, detail::span_of(name(job.input), job.spans[i], job.init), job.input_format);
        const std::string label = "[s" + std::to_string(i) + "]";
        const std::string rate = std::to_string(job.shape.sample_rate);
        const std::string format =
            ",aformat=sample_fmts=s16:channel_layouts=" + std::to_string(job.shape.channels) + "c";
        graph += "[" + std::to_string(i) + ":a:0]";
        if (cut) {
            // Cut where the run's picture starts and ends, moved to start at
            // 0; silence where the cut holds no sound, at its start (by the
            // timestamps) or at its end (by the count of its samples).
            const TimeSpan& span_cut = job.cuts[i];
            const std::string start = detail::seconds_text(span_cut.start);
            const auto samples = static_cast<std::uint64_t>(
                std::llround(std::max(0.0, span_cut.end - span_cut.start) * job.shape.sample_rate));
            // A cut may start before the sound (packed audio read from 0).
            const std::string moved =
                span_cut.start < 0 ? "+" + detail::seconds_text(-span_cut.start) : "-" + start;
            graph += "atrim=start=" + start + ":end=" + detail::seconds_text(span_cut.end) +
                     ",asetpts=PTS" + moved + "/TB,aresample=" + rate + ":async=1:first_pts=0" +
                     format + ",apad=whole_len=" + std::to_string(samples) +
                     ",atrim=end_sample=" + std::to_string(samples);
        } else {
            graph += "aresample=" + rate + format;
        }
        graph += ",asetpts=N/SR/TB" + label + ";";
        joined += label;
    }
    graph += joined + "concat=n=" + std::to_string(job.spans.size()) + ":v=0:a=1[sound]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[sound]", "-f", "s16le"});
}

// The maps and codings of a remux whose sound is made beforehand (input 1):
// it stands where the input's first audio stream stood, encoded; the
// input's other audio streams are left out.
void remux_with_sound(std::vector<std::string>& args, const RemuxJob& j) {
    if (j.streams.empty()) {
        args.insert(args.end(), {"-map", "0", "-map", "-0:a", "-map", "1:a:0", "-c", "copy"});
        encoder(args, j.output, StreamKind::audio, "a");
        return;
    }
    std::vector<std::pair<std::string, OutputStream>> kept;
    bool sound_placed = false;
    for (const auto& stream : j.streams) {
        if (stream.kind != StreamKind::audio) {
            kept.emplace_back("0:" + std::to_string(stream.index), stream);
        } else if (!sound_placed) {
            sound_placed = true;
            kept.emplace_back("1:a:0", OutputStream{0, StreamKind::audio, Coding::encode});
        }
    }
    if (!sound_placed)
        kept.emplace_back("1:a:0", OutputStream{0, StreamKind::audio, Coding::encode});
    for (const auto& [map, stream] : kept)
        args.insert(args.end(), {"-map", map});
    for (std::size_t o = 0; o < kept.size(); ++o)
        coding(args, j.output, kept[o].second.kind, kept[o].second.coding, std::to_string(o));
}

bool parse_i64(std::string_view text, std::int64_t& out) {
    if (text.empty())
        return false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    // from_chars takes "-" but not "+".
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
    return ec == std::errc() && end == number.data() + number.size();
}

}  // namespace

const std::filesystem::path& job_output(const FfmpegJob& job) {
    return std::visit([](const auto& j) -> const std::filesystem::path& { return j.output; }, job);
}

bool wants_faststart(const std::filesystem::path& path) {
    const std::string ext = extension_of(path);
    if (!text::is_valid_utf8(ext))
        return false;
    return ext == "mp4" || ext == "mov" || ext == "m4v";
}

bool container_holds(std::string_view extension, StreamKind kind, std::string_view codec) {
    const std::string ext = text::ascii_lower(extension);
    for (const Holds& holds : kHolds) {
        if (!listed(holds.extensions, ext))
            continue;
        switch (kind) {
            case StreamKind::video:
                return listed(holds.video, codec);
            case StreamKind::audio:
                return listed(holds.audio, codec);
            case StreamKind::subtitle:
                return listed(holds.subtitle, codec);
            case StreamKind::other:
                return false;
        }
    }
    return false;
}

Coding coding_for(const std::filesystem::path& output, StreamKind kind, std::string_view codec) {
    return container_holds(extension_of(output), kind, codec) ? Coding::copy : Coding::encode;
}

std::vector<OutputStream> remux_streams(const MediaProbe& probe,
                                        const std::filesystem::path& output) {
    std::vector<OutputStream> kept;
    for (std::size_t i = 0; i < probe.streams.size(); ++i) {
        const ProbeStream& stream = probe.streams[i];
        const auto index = static_cast<std::uint32_t>(i);
        if (stream.kind == StreamKind::video || stream.kind == StreamKind::audio) {
            kept.push_back({index, stream.kind, coding_for(output, stream.kind, stream.codec)});
        } else if (stream.kind == StreamKind::subtitle &&
                   container_holds(extension_of(output), stream.kind, stream.codec)) {
            kept.push_back({index, stream.kind, Coding::copy});
        }
    }
    return kept;
}

std::optional<TrackStart> track_start(const MediaProbe& probe, StreamKind kind,
                                      double clock_offset) {
    if (!probe.start_time)
        return std::nullopt;
    for (const auto& stream : probe.streams) {
        if (stream.kind != kind)
            continue;
        if (!stream.start_time)
            return std::nullopt;
        return TrackStart{*probe.start_time - clock_offset, *stream.start_time - clock_offset,
                          probe.duration};
    }
    return std::nullopt;
}

MergeDelays merge_delays(const std::optional<TrackStart>& video,
                         const std::optional<TrackStart>& audio) {
    // Less than this before the video, an audio start is the encoder's.
    constexpr double kLeadOfItsOwn = 0.5;
    if (!video || !audio)
        return {};
    const TrackStart& earlier = video->stream <= audio->stream ? *video : *audio;
    const TrackStart& later = video->stream <= audio->stream ? *audio : *video;
    if (earlier.duration && later.stream - earlier.stream >= *earlier.duration)
        return {};
    double zero = earlier.stream;
    if (audio->stream < video->stream && video->stream - audio->stream < kLeadOfItsOwn)
        zero = video->stream;
    // FFmpeg moves each file's start to 0, then on by the delay.
    return MergeDelays{video->file - zero, audio->file - zero};
}

namespace {

// The files `job` reads, each with the format it is read as; a file the
// job leaves unread (a merge's audio where sound was made for it) is not
// among them.
std::vector<std::pair<std::filesystem::path, std::string>> job_inputs(const FfmpegJob& job) {
    std::vector<std::pair<std::filesystem::path, std::string>> inputs;
    std::visit(Overloaded{
                   [&](const MergeJob& j) {
                       inputs.emplace_back(j.video, j.video_format);
                       if (!j.sound)
                           inputs.emplace_back(j.audio, j.audio_format);
                   },
                   [&](const RemuxJob& j) { inputs.emplace_back(j.input, j.input_format); },
                   [&](const ExtractAudioJob& j) {
                       if (!j.sound)
                           inputs.emplace_back(j.input, j.input_format);
                   },
                   [&](const ConcatJob& j) { inputs.emplace_back(j.list, "concat"); },
                   [&](const SoundJob& j) { inputs.emplace_back(j.input, j.input_format); },
               },
               job);
    const MadeSound* sound = std::visit(
        Overloaded{[](const MergeJob& j) { return j.sound ? &*j.sound : nullptr; },
                   [](const RemuxJob& j) { return j.sound ? &*j.sound : nullptr; },
                   [](const ExtractAudioJob& j) { return j.sound ? &*j.sound : nullptr; },
                   [](const auto&) -> const MadeSound* { return nullptr; }},
        job);
    if (sound != nullptr)
        inputs.emplace_back(sound->file, "s16le");
    return inputs;
}

std::vector<std::string> arguments(const FfmpegJob& job, const Names& name) {
    const auto append_input = [&](std::vector<std::string>& args, const std::filesystem::path& path,
                                  std::string_view format) {
        detail::append_input_argument(args, name(path), format);
    };
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y",        "-progress",
                                     "pipe:1",       "-nostats", "-loglevel", "error"};
    std::visit(
        Overloaded{
            [&](const MergeJob& j) {
                delay(args, j.video_delay);
                append_input(args, j.video, j.video_format);
                if (j.sound) {
                    sound_input(args, *j.sound, j.audio_delay + j.sound->delay, name);
                } else {
                    delay(args, j.audio_delay);
                    append_input(args, j.audio, j.audio_format);
                }
                args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
                const Coding audio = j.audio_shape || j.sound ? Coding::encode : j.audio_coding;
                if (j.video_coding == Coding::copy && audio == Coding::copy) {
                    args.insert(args.end(), {"-c", "copy"});
                } else {
                    coding(args, j.output, StreamKind::video, j.video_coding, "0");
                    coding(args, j.output, StreamKind::audio, audio, "1");
                }
                if (!j.sound)
                    reshape(args, j.output, j.audio_shape);
                audio_language(args, j.audio_language);
                faststart(args, j.output);
            },
            [&](const RemuxJob& j) {
                delay(args, j.input_delay);
                append_input(args, j.input, j.input_format);
                if (j.sound) {
                    sound_input(args, *j.sound, j.sound->delay, name);
                    remux_with_sound(args, j);
                } else if (j.streams.empty()) {
                    args.insert(args.end(), {"-map", "0", "-c", "copy"});
                    if (j.audio_shape)
                        encoder(args, j.output, StreamKind::audio, "a");
                } else {
                    for (const auto& stream : j.streams)
                        args.insert(args.end(), {"-map", "0:" + std::to_string(stream.index)});
                    for (std::size_t o = 0; o < j.streams.size(); ++o) {
                        const OutputStream& stream = j.streams[o];
                        const bool reshaped = j.audio_shape && stream.kind == StreamKind::audio;
                        coding(args, j.output, stream.kind,
                               reshaped ? Coding::encode : stream.coding, std::to_string(o));
                    }
                }
                if (!j.sound)
                    reshape(args, j.output, j.audio_shape);
                audio_language(args, j.audio_language);
                faststart(args, j.output);
            },
            [&](const ExtractAudioJob& j) {
                if (j.sound) {
                    sound_input(args, *j.sound, 0, name);
                } else {
                    append_input(args, j.input, j.input_format);
                }
                args.emplace_back("-vn");
                audio_codec(args, j);
                if (!j.sound)
                    reshape(args, j.output, j.audio_shape);
                audio_language(args, j.audio_language);
            },
            [&](const SoundJob& j) { sound_arguments(args, j, name); },
            [&](const ConcatJob& j) {
                args.insert(args.end(),
                            {"-f", "concat", "-safe", "0", "-i", name(j.list), "-c", "copy"});
            },
        },
        job);
    // Handed over as a descriptor, the output's name no longer tells FFmpeg
    // its container: it is told the one it would have picked by the name.
    const auto& output = job_output(job);
    if (name.files != nullptr && name.files->is_output(output) &&
        !std::holds_alternative<SoundJob>(job)) {
        if (const std::string muxer = detail::muxer_for(output); !muxer.empty())
            args.insert(args.end(), {"-f", muxer});
    }
    args.push_back(name(output));
    return args;
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const FfmpegJob& job) {
    return arguments(job, Names{});
}

std::optional<FfmpegProgress> parse_progress_block(const std::vector<std::string>& lines) {
    FfmpegProgress progress;
    bool seen = false;
    for (const std::string& line : lines) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string_view key = text::trim_white_space(std::string_view(line).substr(0, eq));
        std::string_view value = text::trim_white_space(std::string_view(line).substr(eq + 1));
        if (key == "out_time_us") {
            std::int64_t us = 0;
            if (parse_i64(value, us))
                progress.out_time = static_cast<double>(std::max<std::int64_t>(us, 0)) / 1e6;
        } else if (key == "speed") {
            while (!value.empty() && value.back() == 'x')
                value.remove_suffix(1);
            value = text::trim_white_space(value);
            double speed = 0;
            if (detail::parse_decimal_double(value, speed)) {
                progress.speed = speed;
            } else {
                progress.speed.reset();
            }
        } else if (key == "progress") {
            seen = true;
            progress.ended = value == "end";
        }
    }
    if (!seen)
        return std::nullopt;
    return progress;
}

std::uint64_t seconds_to_micros(double seconds) {
    const double micros = seconds * 1e6;
    if (!(micros > 0))
        return 0;  // negative and NaN
    if (micros >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(micros);
}

Status<FfmpegError> run_ffmpeg(const std::filesystem::path& ffmpeg, const FfmpegJob& job,
                               std::stop_token stop, const ProgressCallback& on_progress,
                               platform::UniqueFd* made) {
    // Every file of the job is opened here and handed over as a descriptor.
    detail::ToolFiles files;
    for (const auto& [path, format] : job_inputs(job)) {
        if (auto opened = files.input(path, format); !opened)
            return opened;
    }
    if (auto made = files.output(job_output(job)); !made)
        return made;
    auto command = platform::hidden_command(ffmpeg);
    command.args = arguments(job, Names{&files});
    files.pass_to(command);
    auto child = platform::spawn_in_job(command);
    if (!child) {
        files.remove_output();
        return fail(FfmpegError::spawn(core::start_error_text(child.error().code)));
    }

    // Standard output: progress blocks. A line that is not UTF-8 ends the
    // progress reports, but the pipe is still read to its end: a pipe closed
    // early would make FFmpeg fail a job that would have succeeded.
    std::vector<std::string> block;
    bool progress_readable = true;
    platform::LineSink out([&](std::string_view line) {
        if (!progress_readable)
            return;
        if (!text::is_valid_utf8(line)) {
            progress_readable = false;
            block.clear();
            return;
        }
        if (block.size() >= kMaxBlockLines)
            block.clear();
        block.emplace_back(line);
        if (line.starts_with("progress=")) {
            auto progress = parse_progress_block(block);
            block.clear();
            if (progress && on_progress)
                on_progress(*progress);
        }
    });

    // Standard error: the last 20 lines, kept until a line that is not UTF-8.
    std::deque<std::string> tail;
    bool tail_readable = true;
    platform::LineSink err([&](std::string_view line) {
        if (!tail_readable)
            return;
        if (!text::is_valid_utf8(line)) {
            tail_readable = false;
            return;
        }
        if (tail.size() == kStderrTailLines)
            tail.pop_front();
        tail.emplace_back(files.in_words(std::string(line)));
    });

    auto end = platform::drive(*child, &out, &err, std::move(stop));
    if (!end)
        return fail(FfmpegError::spawn(core::start_error_text(end.error().code)));
    switch (*end) {
        case platform::WaitEnd::exited:
            break;
        case platform::WaitEnd::stopped:
        case platform::WaitEnd::timed_out:
            child->kill();
            files.remove_output();
            return fail(FfmpegError::cancelled());
    }
    const auto& status = *child->exit_status();
    if (status.success() && !output_unfinished(tail)) {
        if (made != nullptr)
            *made = files.output_descriptor();
        return {};
    }
    files.remove_output();
    std::string text;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += tail[i];
    }
    return fail(FfmpegError::failed(status.code, std::move(text)));
}

Status<FfmpegError> ffmpeg_stage(std::optional<double> duration, std::stop_token stop,
                                 core::JobProgress& progress, const std::filesystem::path& ffmpeg,
                                 const FfmpegJob& job, platform::UniqueFd* made) {
    const std::uint64_t total = duration ? seconds_to_micros(*duration) : 0;
    progress.stage_done.store(0);
    progress.stage_total.store(total);
    progress.set_stage(core::JobStage::convert);
    return run_ffmpeg(
        ffmpeg, job, std::move(stop),
        [&](const FfmpegProgress& p) {
            std::uint64_t done = p.ended ? total : seconds_to_micros(p.out_time);
            if (total != 0 && total < done)
                done = total;
            progress.stage_done.store(done);
        },
        made);
}

}  // namespace rurov::media
