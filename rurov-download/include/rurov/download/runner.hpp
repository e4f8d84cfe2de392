#pragma once

// The plan runner: one run of one task's DownloadPlan, from the work folder
// to the placed file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::download {

// The text of the failure when a step needs FFmpeg and none is installed.
inline constexpr std::string_view kFfmpegNeeded =
    "Для этой операции нужен FFmpeg - установите его в разделе «Настройки → Инструменты»";

// The FFmpeg path, or Message kFfmpegNeeded when there is none.
[[nodiscard]] Result<std::filesystem::path, DownloadError> ffmpeg_needed_error(
    const std::optional<std::filesystem::path>& ffmpeg);

// A finished media file of the work folder with the demuxer the tools are
// to read it with: the container its bytes showed when it was finished,
// read once there and carried to every tool that reads the file.
struct MediaFile {
    std::filesystem::path path;
    std::string format;  // empty: the tools pick among the single-file containers
    // Where not empty, the descriptor path (platform::descriptor_path) of
    // the file as the run checked it and holds it open, which the tools
    // read it by, whatever stands at `path` later.
    std::filesystem::path read_as = {};
    bool operator==(const MediaFile&) const = default;
};

// The name the tools are told `file` by: its descriptor path where the run
// holds it, else its path.
[[nodiscard]] inline const std::filesystem::path& tool_path(const MediaFile& file) {
    return file.read_as.empty() ? file.path : file.read_as;
}

// The FFmpeg job that turns one media file into `format`: none for
// "original" (the file is placed as it is), a remux for the video
// containers, the audio alone for mp3 (encoded), m4a (copied, or made AAC
// where M4A cannot hold its codec) and wav (PCM). With ffprobe's `probe` of
// the input, the remux keeps its video and audio streams, copied where the
// container holds their codecs and made anew where it does not, and the
// subtitles the container holds (media::remux_streams); without one every
// stream is copied. The input is read as `input.format`. A non-empty
// `audio_language` (ISO 639-2) tags the output's first audio stream. An
// `audio_shape` makes the sound anew in that rate and those channels
// (media::AudioShape), for every format; a `sound` made beforehand is
// encoded in place of the input's (media::MadeSound), and the input's
// picture starts `picture_delay` seconds after it.
[[nodiscard]] std::optional<media::FfmpegJob> conversion_job(
    core::OutputFormat format, const MediaFile& input, const std::filesystem::path& output,
    std::string_view audio_language = {}, const media::MediaProbe* probe = nullptr,
    std::optional<media::AudioShape> audio_shape = std::nullopt,
    const media::MadeSound* sound = nullptr, double picture_delay = 0);

// One track of a merge as the stream job has it after its check.
struct MergeTrack {
    MediaFile file;
    const media::MediaProbe* probe = nullptr;  // ffprobe's report; none without ffprobe
    double clock_offset = 0;  // seconds its timestamps run ahead of the presentation's
    // Packed audio: the timestamp of its first frame (90 kHz, 33 bits), as
    // its first piece's tag gives it; none without one, and for any other
    // track.
    std::optional<std::uint64_t> first_stamp = {};
};

// The merge of the first video stream of `video` and the first audio stream
// of `audio` into `output`. With both reports, each stream is copied where
// the output's container holds its codec and made anew where it does not,
// and the tracks keep their start relative to each other
// (media::merge_delays; packed audio has no timestamps of its own and
// starts where its `first_stamp` puts it on the video's clock, with the
// video without one). Without them both are copied and each starts at 0.
[[nodiscard]] media::MergeJob merge_job(const MergeTrack& video, const MergeTrack& audio,
                                        const std::filesystem::path& output,
                                        std::string_view audio_language = {});

// The job's error for FFmpeg's failure on a job that writes `output`:
// Stopped for a stop; Message in Russian when the output's container refused
// a stream's codec; else ffmpeg_failure's.
[[nodiscard]] DownloadError ffmpeg_error(const media::FfmpegError& error,
                                         const std::filesystem::path& output);

// FFmpeg's failure in the user's words. A file system that failed it is the
// Write of its error code, as for our own writes ("на диске не осталось
// места", lasting and told as a full disk by is_disk_full); any other
// failure is a Message that leads with a Russian cause and gives FFmpeg's
// first telling line after it, bounded ("Скачанные данные повреждены ...
// (FFmpeg: aac: channel element 1.0 is not allocated)"). A tool that did
// not start is said as FfmpegError::text says it.
[[nodiscard]] DownloadError ffmpeg_failure(const media::FfmpegError& error);

// What one run of a job's plan works with: made by run_plan and lent to
// every step of the run, which it outlives.
struct JobRun {
    const JobContext& context;
    const core::Task& task;
    const media::ToolPaths& tools;
    FileOps& files;  // every file operation of the run
    std::filesystem::path work_dir;
};

struct RunFigures;

// One finished media file as convert_output takes it, with what the caller
// knows of it.
struct ConvertSource {
    MediaFile file;
    // The media's length, for the convert stage's progress; else the
    // report's.
    std::optional<double> duration;
    // ffprobe's report of `file` when the caller has one; else ffprobe,
    // when installed, is asked.
    const media::MediaProbe* probe = nullptr;
    // conversion_job's: the shape the sound of runs that differ is made
    // in, and that sound made apart.
    std::optional<media::AudioShape> audio_shape;
    const media::MadeSound* sound = nullptr;
    // ISO 639-2; non-empty: tags the audio FFmpeg writes.
    std::string_view audio_language;
    AlreadySynced synced = AlreadySynced::no;  // whether `file` is on the disk already
    // Seconds the picture of `file` starts after `sound`: nothing is shown
    // before it.
    double picture_delay = 0;
    // What the stream's runs say the made file holds, which it is measured
    // against before it is placed (check_saved_runs); none: not measured.
    const RunFigures* runs = nullptr;
};

// Post-processes one finished media file for the task's output format and
// places the result: "original" places `source.file.path` itself; any
// other format needs FFmpeg, which reads the file as the run holds it
// (MediaFile::read_as, else the file held here from when it is opened) and
// makes the output with conversion_job, written and placed as
// write_final_output does. An audio format for a
// file the report shows without sound is refused before FFmpeg runs.
// FFmpeg's failure is ffmpeg_error's. "original" keeps the file as it came
// whatever the shape and sound say. Runs on the job's thread.
[[nodiscard]] Result<std::filesystem::path, DownloadError> convert_output(
    const JobRun& job, ConvertSource source, const std::filesystem::path& target);

// Makes FFmpeg's job for the final output at `output`: the path (through
// a held folder) of a name new in a folder made for it.
using FinalJob = std::function<media::FfmpegJob(const std::filesystem::path& output)>;

// Writes the output FFmpeg (at `ffmpeg`) makes with the job `make_job`
// gives, as result.{target's extension} in the work folder, the convert
// stage's total `duration` seconds, and places the very file FFmpeg wrote
// at (a free variant of) `target`; the one end of every road that FFmpeg
// finishes. Where `runs` is given, the file made is measured against what
// the stream's runs say it holds before it is placed (check_saved_runs).
// FFmpeg's failure is ffmpeg_error's. Runs on the job's thread.
[[nodiscard]] Result<std::filesystem::path, DownloadError> write_final_output(
    const JobRun& job, const std::filesystem::path& ffmpeg, std::optional<double> duration,
    const std::filesystem::path& target, const FinalJob& make_job,
    const RunFigures* runs = nullptr);

// One run of `plan` for `task`: creates the work folder (".rurov-{id}" next
// to the task's output path), takes the plan's road and, when it succeeds,
// removes the work folder and returns the placed file. An http plan is
// fetched in ranges when the server takes them and the size is known, else
// with one request, into "download.part", then converted and placed. A
// failed or stopped run keeps the work folder for the next one. Calls
// enter_processing once the download is complete and post-processing
// begins. Runs on the job's thread.
[[nodiscard]] Result<std::filesystem::path, DownloadError> run_plan(const JobContext& context,
                                                                    const core::Task& task,
                                                                    const core::DownloadPlan& plan,
                                                                    const media::ToolPaths& tools,
                                                                    FileOps& files);

// The manager's PlanRunner over run_plan. Stateless apart from the file
// operations it was given; any number of jobs may use one instance at once.
class DownloadRunner final : public PlanRunner {
  public:
    explicit DownloadRunner(std::shared_ptr<FileOps> files = system_file_ops())
        : files_(std::move(files)) {}

    [[nodiscard]] Result<std::filesystem::path, DownloadError> run_plan(
        const JobContext& context, const core::Task& task, const core::DownloadPlan& plan,
        const media::ToolPaths& tools) override;

  private:
    std::shared_ptr<FileOps> files_;
};

}  // namespace rurov::download
