#pragma once

// FFmpeg jobs: joining a video and an audio track, copying streams into
// another container, making an audio file, concatenating a list; run as a
// hidden child with machine-readable progress and cancellation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/job.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::media {

enum class AudioFormat : std::uint8_t { mp3 = 0, m4a = 1, wav = 2 };

// How a stream reaches the output: copied as it is, or encoded with the
// output container's own codec for its kind (AAC in MP4, MOV and M4A, Opus
// in WebM; H.264 in MP4 and MOV, VP9 in WebM) where the container cannot
// hold the codec it comes in.
enum class Coding : std::uint8_t { copy = 0, encode = 1 };

// The one sample rate and channel count that the sound of a job's output is
// made in, where the input's sound changes them on the way (an advert of
// another rate spliced before the programme). Every part is resampled to it
// and so plays at its own pitch; copied, the output would declare the first
// part's rate for all of it. Set, it makes every audio stream of the output
// encoded (as Coding::encode, or the audio format's codec), at this rate
// (Opus, which WebM takes, only at 48 kHz) and with these channels, the
// sound's timestamps kept continuous across each change.
struct AudioShape {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint32_t channels = 0;
    bool operator==(const AudioShape&) const = default;
};

// Sound made beforehand (SoundJob) that a job's output takes in place of
// its input's sound: raw PCM, signed 16-bit little-endian samples
// interleaved, in `shape`. It starts `delay` seconds after the input's
// start, as the sound it replaces did. Set, the output's sound is encoded
// from it (as Coding::encode, or the audio format's codec), and the job's
// audio_shape plays no part.
struct MadeSound {
    std::filesystem::path file;
    AudioShape shape;
    double delay = 0;
    bool operator==(const MadeSound&) const = default;
};

// One input stream that a remux keeps, in output order.
struct OutputStream {
    std::uint32_t index = 0;  // the input's stream, numbered as ffprobe lists them
    StreamKind kind = StreamKind::video;
    Coding coding = Coding::copy;
    bool operator==(const OutputStream&) const = default;
};

// Every input is read only as a single-file container (see
// input_format.hpp); an input's format, when not empty, names its demuxer
// ("-f"), as input_format_for gives it for the container the file was
// written in. An audio language, when not empty, is the ISO 639-2 code the
// output's first audio stream is tagged with ("-metadata:s:a:0
// language=..."; see language.hpp).
//
// A merge takes the first video stream of `video` and the first audio
// stream of `audio`. FFmpeg moves each input's start to 0; a delay moves the
// input's timestamps on from there ("-itsoffset", seconds, may be negative),
// which is how the two tracks keep their start relative to each other (see
// merge_delays).
struct MergeJob {
    std::filesystem::path video;
    std::filesystem::path audio;
    std::filesystem::path output;
    std::string video_format = {};
    std::string audio_format = {};
    std::string audio_language = {};
    Coding video_coding = Coding::copy;
    Coding audio_coding = Coding::copy;
    double video_delay = 0;
    double audio_delay = 0;
    std::optional<AudioShape> audio_shape = {};
    std::optional<MadeSound> sound = {};  // set: the sound taken from it, `audio` unread
    bool operator==(const MergeJob&) const = default;
};

// `streams` empty: every stream of the input copied ("-map 0 -c copy").
struct RemuxJob {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string input_format = {};
    std::string audio_language = {};
    std::vector<OutputStream> streams = {};
    std::optional<AudioShape> audio_shape = {};
    // Set: the input's first audio stream is replaced by it, later ones left out.
    std::optional<MadeSound> sound = {};
    // Seconds the input's timestamps are moved on by after FFmpeg has moved
    // its start to 0: a picture that starts after the sound made for it.
    double input_delay = 0;
    bool operator==(const RemuxJob&) const = default;
};

struct ExtractAudioJob {
    std::filesystem::path input;
    std::filesystem::path output;
    bool copy = false;  // copy the audio stream as it is instead of encoding `format`
    AudioFormat format = AudioFormat::mp3;
    std::string input_format = {};
    std::string audio_language = {};
    std::optional<AudioShape> audio_shape = {};  // set: encoded whatever `copy` says
    std::optional<MadeSound> sound = {};         // set: the sound taken from it, `input` unread
    bool operator==(const ExtractAudioJob&) const = default;
};

struct ConcatJob {
    std::filesystem::path list;  // a list file in FFmpeg's concat format, written by the caller
    std::filesystem::path output;
    bool operator==(const ConcatJob&) const = default;
};

// Seconds [start, end) on a run's own clock.
struct TimeSpan {
    double start = 0;
    double end = 0;
    bool operator==(const TimeSpan&) const = default;
};

// The sound of a stream whose runs differ in rate or channels, made run by
// run: each span of `input` (read as `input_format`) is an input of its own,
// whose first audio stream is decoded at its own rate, resampled and
// remixed to `shape` on its own and timed by its samples alone; the spans'
// sound is then joined end to end into `output` as raw PCM (see MadeSound).
// Nothing of a span is lost or doubled where the next begins, whatever the
// timestamps or the rate each run carries. Each span is opened as its own
// reader of `input` (FFmpeg's subfile protocol), so a caller keeps the
// number of spans of one job within the open files a process may hold.
//
// With `cuts` (one for each span), each span's sound is cut to its cut, by
// the span's own timestamps: what comes before or after it (an encoder's
// priming and padding) is dropped, and what the cut holds no sound for is
// silence, so that each span lasts exactly as long as its cut.
struct SoundJob {
    std::filesystem::path input;
    std::string input_format;
    std::vector<ByteSpan> spans;
    AudioShape shape;
    std::filesystem::path output;
    std::vector<TimeSpan> cuts = {};
    // fMP4: the input's init segment, each span read behind it.
    std::optional<ByteSpan> init = {};
    bool operator==(const SoundJob&) const = default;
};

using FfmpegJob = std::variant<MergeJob, RemuxJob, ExtractAudioJob, ConcatJob, SoundJob>;

// The output file of a job.
[[nodiscard]] const std::filesystem::path& job_output(const FfmpegJob& job);

// FFmpeg's arguments for `job` (without the program): the fixed prefix, the
// job's own arguments, the output path. Each input of a merge, remux or audio
// extraction is preceded by "-format_whitelist" and the single-file demuxers,
// then "-f" and the input's format when it has one.
[[nodiscard]] std::vector<std::string> ffmpeg_arguments(const FfmpegJob& job);

// True when the extension of the last path component, in ASCII lower case, is
// "mp4", "mov" or "m4v" (a name whose only dot is its first character has none).
[[nodiscard]] bool wants_faststart(const std::filesystem::path& path);

// Whether a file in the container named by `extension` ("mp4", "m4v",
// "mov", "m4a", "mkv", "mka", "webm"; ASCII case ignored) holds a stream of
// `kind` in `codec` (ffprobe's codec name) as it comes: what FFmpeg's muxer
// for it writes in the container's own standard form. False for every other
// extension and for streams that are neither video, audio nor subtitles.
[[nodiscard]] bool container_holds(std::string_view extension, StreamKind kind,
                                   std::string_view codec);

// The coding of a video or audio stream in `codec` written into `output`:
// copy where its container holds the codec, else encode.
[[nodiscard]] Coding coding_for(const std::filesystem::path& output, StreamKind kind,
                                std::string_view codec);

// The streams of `probe`'s file that a remux into `output` keeps: every
// video and audio stream, copied or encoded (coding_for), and the subtitle
// streams its container holds as they are; data and attachments are left out.
[[nodiscard]] std::vector<OutputStream> remux_streams(const MediaProbe& probe,
                                                      const std::filesystem::path& output);

// The start of one track of a merge, in seconds on the presentation's clock.
struct TrackStart {
    double file = 0;                      // the file's start, which FFmpeg moves to 0
    double stream = 0;                    // the first timestamp of the stream merged
    std::optional<double> duration = {};  // the file's
    bool operator==(const TrackStart&) const = default;
};

// The track start of the first stream of `kind` in `probe`'s file, whose
// timestamps run `clock_offset` seconds ahead of the presentation's (a DASH
// presentationTimeOffset); none when ffprobe gave no start for the file or
// the stream.
[[nodiscard]] std::optional<TrackStart> track_start(const MediaProbe& probe, StreamKind kind,
                                                    double clock_offset = 0);

struct MergeDelays {
    double video = 0;
    double audio = 0;
    bool operator==(const MergeDelays&) const = default;
};

// The delays of a merge's two inputs that keep the tracks' start relative
// to each other as the source has it, with the time before the earlier
// track's start taken off, so that a stream starts at 0. An audio track
// that starts less than half a second before the video (an encoder's
// priming, a picture's reordering delay) does not move that zero: it keeps
// its lead before 0, as the source has it. Without both starts, or when the
// later track starts after the earlier one ended (their clocks cannot be
// one), both delays are 0: each track starts at 0.
[[nodiscard]] MergeDelays merge_delays(const std::optional<TrackStart>& video,
                                       const std::optional<TrackStart>& audio);

// One progress block of FFmpeg.
struct FfmpegProgress {
    double out_time = 0;          // seconds of media written, never negative
    std::optional<double> speed;  // multiple of real time; none for FFmpeg's N/A
    bool ended = false;           // the block was the last one ("progress=end")

    bool operator==(const FfmpegProgress&) const = default;
};

// Reads one block of key=value lines ending with its "progress=" line.
// nullopt when the block holds no "progress" key.
[[nodiscard]] std::optional<FfmpegProgress> parse_progress_block(
    const std::vector<std::string>& lines);

using ProgressCallback = std::function<void(const FfmpegProgress&)>;

// Runs `job` with the FFmpeg at `ffmpeg`, blocking the calling thread until
// FFmpeg ends or `stop` is triggered. `on_progress` is called on the calling
// thread for each progress block. Both output streams are read to their end
// whatever they hold. On a non-zero exit or a stop the output file is removed;
// a stop kills FFmpeg (and whatever it started) before returning Cancelled.
//
// FFmpeg opens none of the job's files by its name: each is opened here
// and handed over as a descriptor (/dev/fd/N), which FFmpeg opens anew as
// the same file whatever stands at the name by then. The output is made
// new (what stood at its name is removed, a link as a link, never written
// through), and FFmpeg is told its container by its extension; an input is
// taken only as a plain file with one name, never through a link, never
// waiting on a pipe (else File, before FFmpeg starts); an input path that
// is a descriptor path already names a file the caller holds open, passed
// as it is, as are those a list of ours (format "concat") names, as its
// record says (listed_files.hpp). FFmpeg's words name the files by their
// paths again. Where `made` is given, it
// receives a descriptor of the output after a successful run: the file
// FFmpeg wrote, wherever its name has gone.
[[nodiscard]] Status<FfmpegError> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                             const FfmpegJob& job, std::stop_token stop,
                                             const ProgressCallback& on_progress,
                                             platform::UniqueFd* made = nullptr);

// The download job's FFmpeg step: sets the stage to convert with the total in
// microseconds of `duration` (0 without one), runs the job and stores the
// media time reached into `progress.stage_done` (capped at a non-zero total;
// the total once FFmpeg reports its end). The caller maps Cancelled to its own
// "stopped" error and every other error to the text "FFmpeg: " + text().
[[nodiscard]] Status<FfmpegError> ffmpeg_stage(std::optional<double> duration, std::stop_token stop,
                                               core::JobProgress& progress,
                                               const std::filesystem::path& ffmpeg,
                                               const FfmpegJob& job,
                                               platform::UniqueFd* made = nullptr);

// Seconds to whole microseconds: negative counts as 0, the fraction is cut
// off, and the result saturates at the largest 64-bit value.
[[nodiscard]] std::uint64_t seconds_to_micros(double seconds);

}  // namespace rurov::media
