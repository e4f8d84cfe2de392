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

namespace rurov::media {

enum class AudioFormat : std::uint8_t { mp3 = 0, m4a = 1, wav = 2 };

// Every input is read only as a single-file container (see
// input_format.hpp); an input's format, when not empty, names its demuxer
// ("-f"), as input_format_for gives it for the container the file was
// written in. An audio language, when not empty, is the ISO 639-2 code the
// output's first audio stream is tagged with ("-metadata:s:a:0
// language=..."; see language.hpp).
struct MergeJob {
    std::filesystem::path video;
    std::filesystem::path audio;
    std::filesystem::path output;
    std::string video_format = {};
    std::string audio_format = {};
    std::string audio_language = {};
    bool operator==(const MergeJob&) const = default;
};

struct RemuxJob {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string input_format = {};
    std::string audio_language = {};
    bool operator==(const RemuxJob&) const = default;
};

struct ExtractAudioJob {
    std::filesystem::path input;
    std::filesystem::path output;
    bool copy = false;  // copy the audio stream as it is instead of encoding `format`
    AudioFormat format = AudioFormat::mp3;
    std::string input_format = {};
    std::string audio_language = {};
    bool operator==(const ExtractAudioJob&) const = default;
};

struct ConcatJob {
    std::filesystem::path list;  // a list file in FFmpeg's concat format, written by the caller
    std::filesystem::path output;
    bool operator==(const ConcatJob&) const = default;
};

using FfmpegJob = std::variant<MergeJob, RemuxJob, ExtractAudioJob, ConcatJob>;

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
[[nodiscard]] Status<FfmpegError> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                             const FfmpegJob& job, std::stop_token stop,
                                             const ProgressCallback& on_progress);

// The download job's FFmpeg step: sets the stage to convert with the total in
// microseconds of `duration` (0 without one), runs the job and stores the
// media time reached into `progress.stage_done` (capped at a non-zero total;
// the total once FFmpeg reports its end). The caller maps Cancelled to its own
// "stopped" error and every other error to the text "FFmpeg: " + text().
[[nodiscard]] Status<FfmpegError> ffmpeg_stage(std::optional<double> duration, std::stop_token stop,
                                               core::JobProgress& progress,
                                               const std::filesystem::path& ffmpeg,
                                               const FfmpegJob& job);

// Seconds to whole microseconds: negative counts as 0, the fraction is cut
// off, and the result saturates at the largest 64-bit value.
[[nodiscard]] std::uint64_t seconds_to_micros(double seconds);

}  // namespace rurov::media
