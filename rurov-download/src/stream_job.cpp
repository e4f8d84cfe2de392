#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "placement.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream.hpp"
#include "stream_fetch.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// Bytes copied per step of the join; the token is looked at before each.
constexpr std::size_t kJoinBlock = 4 * 1024 * 1024;

DownloadError io_error(int err) {
    return download_error_from_io(std::error_code(err, std::system_category()));
}

// Appends the whole of `in` to `out` at `offset` (its end), in blocks, the
// kernel copying where it can. Every copied byte goes to `stage_done`.
Status<DownloadError> append_piece(FileOps& files, int in, int out, std::uint64_t& offset,
                                   core::JobProgress& progress, const std::stop_token& stop) {
    for (;;) {
        if (stop.stop_requested())
            return fail(DownloadError::stopped());
        auto copied = files.copy_at(in, out, offset, kJoinBlock);
        if (!copied)
            return fail(download_error_from_io(copied.error()));
        if (*copied == 0)
            return {};
        offset += *copied;
        progress.stage_done.fetch_add(*copied);
    }
}

Status<DownloadError> join_one(FileOps& files, const JoinJob& job, core::JobProgress& progress,
                               const std::stop_token& stop) {
    const auto existing = platform::file_size(job.joining_file);
    const bool resume = existing && *existing != 0;
    auto opened = files.open(job.joining_file, O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    std::uint64_t offset = existing.value_or(0);

    for (const auto& piece : job.pieces) {
        // A piece whose file is gone was appended by the interrupted join.
        if (resume && !platform::file_size(piece))
            continue;
        auto in = files.open(piece, O_RDONLY);
        if (!in)
            return fail(download_error_from_io(in.error()));
        if (auto copied = append_piece(files, in->get(), out.get(), offset, progress, stop);
            !copied)
            return copied;
        in->reset();
        // The bytes are in the joining file before the piece goes, which is
        // what lets an interrupted join be repaired from the piece records.
        if (auto removed = files.remove(piece); !removed)
            return fail(download_error_from_io(removed.error()));
    }
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    if (::close(out.release()) != 0 && errno != EINTR)
        return fail(io_error(errno));
    if (auto moved = files.rename_replace(job.joining_file, job.track_file); !moved) {
        return fail(download_error_from_io(moved.error()));
    }
    return {};
}

Result<std::filesystem::path, DownloadError> ffmpeg_failure(const media::FfmpegError& error) {
    if (error.kind == media::FfmpegError::Kind::cancelled)
        return fail(DownloadError::stopped());
    return fail(DownloadError::message("FFmpeg: " + error.text()));
}

// ffprobe's report on every file, the files probed at the same time (each
// probe is mostly ffprobe's own start-up). The reports are judged in order by
// the caller, so the outcome is that of probing one after the other.
std::vector<Result<media::MediaProbe, media::FfmpegError>> probe_all(
    const std::filesystem::path& ffprobe, const std::vector<std::filesystem::path>& files,
    const std::stop_token& stop) {
    std::vector<std::optional<Result<media::MediaProbe, media::FfmpegError>>> probes(files.size());
    {
        std::vector<std::jthread> others;
        for (std::size_t i = 1; i < files.size(); ++i) {
            try {
                others.emplace_back([&, i] {
                    probes[i] =
                        media::probe_media(ffprobe, files[i], input_format_of(files[i]), stop);
                });
            } catch (const std::system_error&) {
                break;  // no thread to spare: probed below, one after the other
            }
        }
        if (!files.empty())
            probes[0] = media::probe_media(ffprobe, files[0], input_format_of(files[0]), stop);
    }
    std::vector<Result<media::MediaProbe, media::FfmpegError>> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        out.push_back(probes[i]
                          ? std::move(*probes[i])
                          : media::probe_media(ffprobe, files[i], input_format_of(files[i]), stop));
    }
    return out;
}

}  // namespace

Status<DownloadError> join_track_pieces(std::span<const JoinJob> jobs, core::JobProgress& progress,
                                        std::stop_token stop, FileOps& files) {
    try {
        for (const auto& job : jobs) {
            if (auto joined = join_one(files, job, progress, stop); !joined)
                return joined;
        }
        return {};
    } catch (const std::exception& e) {
        return fail(DownloadError::write(std::string("join failed: ") + e.what()));
    }
}

Result<std::filesystem::path, DownloadError> download_streams(const JobRun& run,
                                                              std::span<const StreamTrack> tracks,
                                                              const std::filesystem::path& target) {
    const JobContext& context = run.context;
    const media::ToolPaths& tools = run.tools;
    FileOps& files = run.files;
    const std::filesystem::path& work_dir = run.work_dir;
    const core::OutputFormat output = run.task.selection.output;
    if ((tracks.size() >= 2 || output != core::OutputFormat::original) && !tools.ffmpeg) {
        return fail(DownloadError::message(std::string(kFfmpegNeeded)));
    }

    if (auto fetched = download_stream(context, tracks, work_dir, files, true); !fetched)
        return fail(std::move(fetched.error()));
    enter_processing(context);

    std::uint64_t join_total = 0;
    std::uint64_t join_done = 0;
    std::vector<std::filesystem::path> track_files;
    std::vector<JoinJob> joins;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto& track = tracks[t];
        auto file = track_path(work_dir, t, track.extension);
        track_files.push_back(file);
        if (const auto size = platform::file_size(file)) {
            join_total += *size;
            join_done += *size;
            continue;
        }
        JoinJob job;
        job.track_file = std::move(file);
        job.joining_file = track_joining_path(work_dir, t, track.extension);
        if (const auto size = platform::file_size(job.joining_file)) {
            join_total += *size;
            join_done += *size;
        }
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            auto piece = part_path(work_dir, t, k);
            if (const auto size = platform::file_size(piece))
                join_total += *size;
            job.pieces.push_back(std::move(piece));
        }
        joins.push_back(std::move(job));
    }

    core::JobProgress& progress = *context.progress;
    progress.stage_done.store(0);
    progress.stage_total.store(join_total);
    progress.set_stage(core::JobStage::join);
    progress.stage_done.fetch_add(join_done);
    if (auto joined = join_track_pieces(joins, progress, context.token, files); !joined)
        return fail(std::move(joined.error()));

    std::optional<double> duration;
    if (tools.ffprobe) {
        const auto probes = probe_all(*tools.ffprobe, track_files, context.token);
        for (std::size_t i = 0; i < track_files.size(); ++i) {
            const auto& file = track_files[i];
            const auto& probe = probes[i];
            if (!probe) {
                if (probe.error().kind == media::FfmpegError::Kind::cancelled)
                    return fail(DownloadError::stopped());
                if (probe.error().kind == media::FfmpegError::Kind::spawn)
                    continue;
                (void)files.remove(file);
                return fail(DownloadError::incomplete(
                    "часть потока повреждена, файл не читается как видео или звук (" +
                    probe.error().text() + ")"));
            }
            if (probe->streams.empty()) {
                (void)files.remove(file);
                return fail(DownloadError::incomplete("в собранном файле нет ни видео, ни звука"));
            }
            if (probe->duration && !std::isnan(*probe->duration)) {
                duration = duration ? std::max(*duration, *probe->duration) : *probe->duration;
            }
        }
    }

    if (track_files.size() == 1) {
        // Kept as it came, the file is named for what it holds.
        const auto placed = output == core::OutputFormat::original
                                ? target_for_format(target, input_format_of(track_files[0]))
                                : target;
        return convert_output(run, duration, track_files[0], placed, tracks[0].language);
    }
    if (track_files.size() != 2)
        return fail(DownloadError::other("Неожиданное число дорожек"));

    auto ffmpeg = ffmpeg_needed_error(tools.ffmpeg);
    if (!ffmpeg)
        return fail(std::move(ffmpeg.error()));
    const auto result = result_path(work_dir, target);
    (void)files.remove(result);  // never a link for FFmpeg to write through
    if (auto merged = media::ffmpeg_stage(
            duration, context.token, progress, *ffmpeg,
            media::MergeJob{track_files[0], track_files[1], result, input_format_of(track_files[0]),
                            input_format_of(track_files[1]), tracks[1].language});
        !merged) {
        return ffmpeg_failure(merged.error());
    }
    return place_output(files, *context.clock, result, target);
}

}  // namespace rurov::download
