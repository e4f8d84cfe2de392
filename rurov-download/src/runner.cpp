#include "rurov/download/runner.hpp"

#include <system_error>
#include <variant>

#include "rurov/core/net.hpp"
#include "rurov/download/file_names.hpp"
#include "rurov/download/http_download.hpp"
#include "rurov/download/placement.hpp"
#include "rurov/download/runner_paths.hpp"
#include "rurov/download/stream.hpp"
#include "rurov/download/work_folder.hpp"
#include "rurov/download/ytdlp_download.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/hidden.hpp"

namespace rurov::download {
namespace {

// The http road: fetch into the part file, then convert and place.
Result<std::filesystem::path, DownloadError> run_http(const JobContext& context, const Task& task,
                                                      const core::HttpPlan& plan,
                                                      const media::ToolPaths& tools,
                                                      std::atomic<bool>* entered_processing,
                                                      FileOps& files,
                                                      const std::filesystem::path& work_dir) {
    const std::filesystem::path part_file = work_dir / kPartFileName;
    auto url = check_plan_url(plan.url);
    if (!url)
        return fail(std::move(url.error()));
    const HttpSource source{*url, plan.headers, plan.size_bytes};
    if (auto allowed = core::check_url_not_local(context.allow_local, source.url); !allowed) {
        return fail(download_error_from(std::move(allowed.error())));
    }

    bool single = true;
    if (plan.supports_range && plan.size_bytes && *plan.size_bytes != 0) {
        auto ranged = download_http(part_file, *plan.size_bytes, context, source, files);
        if (ranged) {
            single = false;
        } else if (ranged.error().kind() != DownloadErrorKind::NoRangeSupport) {
            return fail(std::move(ranged.error()));
        }
    }
    if (single) {
        if (auto fetched = download_single(part_file, context, source, files); !fetched) {
            return fail(std::move(fetched.error()));
        }
    }

    if (entered_processing)
        entered_processing->store(true);
    return convert_output(std::nullopt, context, tools, files, part_file, task.output_path,
                          work_dir, task.selection.output);
}

// The hls and dash roads: the tracks from fresh playlists or a fresh
// manifest, then the stream job.
template <class StreamPlan>
Result<std::filesystem::path, DownloadError> run_stream(const JobContext& context, const Task& task,
                                                        const StreamPlan& plan,
                                                        const media::ToolPaths& tools,
                                                        std::atomic<bool>* entered_processing,
                                                        FileOps& files,
                                                        const std::filesystem::path& work_dir) {
    Result<std::vector<StreamTrack>, DownloadError> tracks = [&] {
        if constexpr (std::is_same_v<StreamPlan, core::HlsPlan>) {
            return build_hls_tracks(context, plan, task.selection.output);
        } else {
            return build_dash_tracks(context, plan, task.selection.output);
        }
    }();
    if (!tracks)
        return fail(std::move(tracks.error()));
    return download_streams(context, tools, task, *tracks, task.output_path, work_dir,
                            entered_processing, files);
}

// The ytDlp road: yt-dlp writes the requested format itself; the file it
// reports is placed under the task's name with yt-dlp's extension.
Result<std::filesystem::path, DownloadError> run_ytdlp_road(
    const JobContext& context, const Task& task, const core::YtDlpPlan& plan,
    const media::ToolPaths& tools, FileOps& files, const std::filesystem::path& work_dir) {
    auto produced = run_ytdlp(context, task.selection.output, plan, tools, work_dir);
    if (!produced)
        return fail(std::move(produced.error()));
    return place_output(files, *context.clock, *produced,
                        ytdlp_target_path(task.output_path, *produced));
}

}  // namespace

Result<std::filesystem::path, DownloadError> ffmpeg_needed_error(
    const std::optional<std::filesystem::path>& ffmpeg) {
    if (!ffmpeg)
        return fail(DownloadError::message(std::string(kFfmpegNeeded)));
    return *ffmpeg;
}

std::optional<media::FfmpegJob> conversion_job(core::OutputFormat format,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output) {
    using core::OutputFormat;
    switch (format) {
        case OutputFormat::original:
            return std::nullopt;
        case OutputFormat::mp4:
        case OutputFormat::mkv:
        case OutputFormat::webm:
        case OutputFormat::mov:
            return media::RemuxJob{input, output, input_format_of(input)};
        case OutputFormat::mp3:
            return media::ExtractAudioJob{input, output, false, media::AudioFormat::Mp3,
                                          input_format_of(input)};
        case OutputFormat::m4a:
            return media::ExtractAudioJob{input, output, true, media::AudioFormat::M4a,
                                          input_format_of(input)};
        case OutputFormat::wav:
            return media::ExtractAudioJob{input, output, false, media::AudioFormat::Wav,
                                          input_format_of(input)};
    }
    return std::nullopt;
}

Result<std::filesystem::path, DownloadError> convert_output(
    std::optional<double> duration, const JobContext& context, const media::ToolPaths& tools,
    FileOps& files, const std::filesystem::path& source, const std::filesystem::path& target,
    const std::filesystem::path& work_dir, core::OutputFormat format) {
    const std::filesystem::path result = result_path(work_dir, target);
    const auto job = conversion_job(format, source, result);
    if (!job)
        return place_output(files, *context.clock, source, target);

    auto ffmpeg = ffmpeg_needed_error(tools.ffmpeg);
    if (!ffmpeg)
        return fail(std::move(ffmpeg.error()));

    if (!duration && tools.ffprobe) {
        // Only for the progress of the convert stage: a failed probe leaves
        // the stage without a total.
        if (auto probe = media::probe_media(*tools.ffprobe, source, input_format_of(source),
                                            context.token)) {
            duration = probe->duration;
        }
    }

    // FFmpeg opens its output by name and would write through a link left
    // there; it always makes the file afresh.
    (void)files.remove(result);
    if (auto ran = media::ffmpeg_stage(duration, context.token, *context.progress, *ffmpeg, *job);
        !ran) {
        if (ran.error().kind == media::FfmpegError::Kind::Cancelled) {
            return fail(DownloadError::stopped());
        }
        return fail(DownloadError::message("FFmpeg: " + ran.error().text()));
    }
    return place_output(files, *context.clock, result, target);
}

Result<std::filesystem::path, DownloadError> run_plan(const JobContext& context, const Task& task,
                                                      const core::DownloadPlan& plan,
                                                      const media::ToolPaths& tools,
                                                      std::atomic<bool>* entered_processing,
                                                      FileOps& all_files) {
    // Held open for the whole run: the folder checked is the folder used,
    // and every file in it is reached through its descriptor.
    auto work = WorkFolder::open(work_dir_path(task.output_path, task.id));
    if (!work)
        return fail(std::move(work.error()));
    const std::filesystem::path& work_dir = work->path();
    platform::mark_hidden(work_dir);
    WorkFolderFiles files(*work, all_files);

    auto placed = std::visit(
        [&](const auto& road) -> Result<std::filesystem::path, DownloadError> {
            using Road = std::decay_t<decltype(road)>;
            if constexpr (std::is_same_v<Road, core::HttpPlan>) {
                return run_http(context, task, road, tools, entered_processing, files, work_dir);
            } else if constexpr (std::is_same_v<Road, core::HlsPlan> ||
                                 std::is_same_v<Road, core::DashPlan>) {
                return run_stream(context, task, road, tools, entered_processing, files, work_dir);
            } else {
                return run_ytdlp_road(context, task, road, tools, files, work_dir);
            }
        },
        plan);
    if (!placed)
        return placed;

    remove_work_dir(task.output_path, task.id);
    return placed;
}

Result<std::filesystem::path, DownloadError> DownloadRunner::run_plan(
    const JobContext& context, const Task& task, const core::DownloadPlan& plan,
    const media::ToolPaths& tools, std::atomic<bool>& entered_processing) {
    return download::run_plan(context, task, plan, tools, &entered_processing, *files_);
}

}  // namespace rurov::download
