#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "placement.hpp"
#include "run_verdict.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/platform/fan_out.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream.hpp"
#include "stream_clock.hpp"
#include "stream_copy.hpp"
#include "stream_fetch.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// Bytes copied per step of the join; the token is looked at before each.
constexpr std::size_t kJoinBlock = 4 * 1024 * 1024;

constexpr std::string_view kNotMedia =
    "Скачанный поток не читается как видео или звук: его байты не похожи ни на один известный "
    "контейнер";

// Appends the whole of `in` to `out` at `offset` (its end), in blocks, the
// kernel copying where it can. Every copied byte goes to `stage_done`.
Status<DownloadError> append_piece(FileOps& files, int in, int out, std::uint64_t& offset,
                                   core::JobProgress& progress, const std::stop_token& stop) {
    for (std::uint64_t from = 0;;) {
        if (stop.stop_requested())
            return fail(DownloadError::stopped());
        auto copied = files.copy_at(in, from, out, offset, kJoinBlock);
        if (!copied)
            return fail(download_error_from_io(copied.error()));
        if (*copied == 0)
            return {};
        from += *copied;
        offset += *copied;
        progress.stage_done.fetch_add(*copied);
    }
}

// The bytes of the ID3v2 tags that start the piece of `size` bytes at `at`
// in `in`, when packed audio follows them (or nothing does); 0 when
// none starts it, a tag does not end inside the piece, or something else
// follows: those bytes are kept, as no audio may be lost to a tag that
// claims too much.
std::uint64_t leading_tags(FileOps& files, int in, std::uint64_t at, std::uint64_t size) {
    const std::uint64_t tags = id3v2_tags_at(files, in, at, size);
    if (tags == 0 || tags == size)
        return tags;
    const auto next = read_bytes_at(
        files, in, at + tags, static_cast<std::size_t>(std::min<std::uint64_t>(size - tags, 16)));
    return media::is_packed_audio(media::head_container(next)) ? tags : 0;
}

// The most bytes of a piece's leading tags read for its timestamp.
constexpr std::uint64_t kMostTagBytes = 64 << 10;

// Keeps what joining learnt of packed-audio `pieces` beside `track_file`,
// synced.
Status<DownloadError> keep_packed_pieces(FileOps& files, const std::filesystem::path& track_file,
                                         std::span<const PackedPiece> pieces) {
    auto opened = make_empty_file(files, packed_pieces_path(track_file));
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    const std::string text = packed_pieces_text(pieces);
    if (auto written = write_all_at(files, out.get(), text, 0); !written)
        return fail(download_error_from_io(written.error()));
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    return detail::close_checked(out);
}

// Writes the joined packed audio of `job` to its track file without each
// piece's leading ID3v2 tags; false (nothing written) when the joining file
// is not packed audio or does not add up to its pieces.
Result<bool, DownloadError> write_untagged(FileOps& files, const JoinJob& job, std::uint64_t joined,
                                           const std::stop_token& stop) {
    std::uint64_t pieces = 0;
    for (const std::uint64_t size : job.piece_sizes)
        pieces += size;
    if (job.piece_sizes.empty() || pieces != joined)
        return false;
    auto in = files.open(job.joining_file, O_RDONLY);
    if (!in)
        return fail(download_error_from_io(in.error()));
    if (!media::is_packed_audio(input_format_at(files, in->get())))
        return false;

    auto untagged = job.track_file;
    untagged += ".untagged";
    auto opened = make_empty_file(files, untagged);
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    std::uint64_t at = 0;
    std::uint64_t offset = 0;
    std::vector<PackedPiece> learnt;
    for (const std::uint64_t size : job.piece_sizes) {
        const std::uint64_t tags = leading_tags(files, in->get(), at, size);
        // The timestamp tag places the piece's sound beside the picture
        // where the stream's runs are laid end to end.
        std::optional<std::uint64_t> timestamp;
        if (tags != 0) {
            timestamp = media::packed_audio_timestamp(read_bytes_at(
                files, in->get(), at,
                static_cast<std::size_t>(std::min<std::uint64_t>(tags, kMostTagBytes))));
        }
        learnt.push_back({size - tags, timestamp});
        if (auto copied =
                detail::copy_in(files, in->get(), at + tags, out.get(), offset, size - tags, stop);
            !copied) {
            return fail(std::move(copied.error()));
        }
        at += size;
    }
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    if (auto closed = detail::close_checked(out); !closed)
        return fail(std::move(closed.error()));
    // The pieces are kept beside the track before it stands, so a track
    // never stands without them.
    if (auto kept = keep_packed_pieces(files, job.track_file, learnt); !kept)
        return fail(std::move(kept.error()));
    if (auto moved = files.rename_replace(untagged, job.track_file); !moved)
        return fail(download_error_from_io(moved.error()));
    // The joining file, complete, would be the track again after a crash
    // before this point; it goes once the track file stands.
    (void)files.remove(job.joining_file);
    return true;
}

Status<DownloadError> join_one(FileOps& files, const JoinJob& job, core::JobProgress& progress,
                               const std::stop_token& stop) {
    const auto existing = plain_file_size(files, job.joining_file);
    const bool resume = existing && *existing != 0;
    auto opened = files.open(job.joining_file, O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    std::uint64_t offset = existing.value_or(0);

    for (const auto& piece : job.pieces) {
        // A piece whose file is gone was appended by the interrupted join
        // (or by the run as its pieces came); so was one whose name holds
        // anything but a plain file with one name (a pipe, a link someone
        // left there), which is no piece file of the run's.
        if (resume && !plain_file_size(files, piece))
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
    if (auto closed = detail::close_checked(out); !closed)
        return fail(std::move(closed.error()));
    auto untagged = write_untagged(files, job, offset, stop);
    if (!untagged)
        return fail(std::move(untagged.error()));
    if (*untagged)
        return {};
    if (auto moved = files.rename_replace(job.joining_file, job.track_file); !moved) {
        return fail(download_error_from_io(moved.error()));
    }
    return {};
}

// ffprobe's report on every file, the files probed at the same time (each
// probe is mostly ffprobe's own start-up). The reports are judged in order by
// the caller, so the outcome is that of probing one after the other.
std::vector<Result<media::MediaProbe, media::FfmpegError>> probe_all(
    const std::filesystem::path& ffprobe, const std::vector<MediaFile>& files,
    const std::stop_token& stop) {
    std::vector<std::optional<Result<media::MediaProbe, media::FfmpegError>>> probes(files.size());
    // Every probe begins: each answers the stop itself.
    platform::FanOut fan_out(files.empty() ? 0 : files.size() - 1);
    (void)fan_out.run(files.size(), [&](std::size_t i) {
        probes[i] = media::probe_media(ffprobe, tool_path(files[i]), files[i].format, stop);
    });
    std::vector<Result<media::MediaProbe, media::FfmpegError>> out;
    for (auto& probe : probes)
        out.push_back(std::move(*probe));
    return out;
}

// The size of every piece of every track as its record states it, in
// position order; empty for a track whose records do not all say done.
std::vector<std::vector<std::uint64_t>> piece_sizes(const JobContext& context,
                                                    std::span<const StreamTrack> tracks) {
    std::vector<std::vector<std::uint64_t>> sizes(tracks.size());
    std::size_t total = 0;
    for (const auto& track : tracks)
        total += track.piece_count();
    const auto records = context.repository->segments(context.task_id);
    if (!records || records->size() != total)
        return sizes;
    std::size_t at = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::size_t end = at + tracks[t].piece_count();
        for (; at < end; ++at) {
            const core::SegmentRecord& record = (*records)[at];
            if (!record.done) {
                sizes[t].clear();
                at = end;
                break;
            }
            sizes[t].push_back(record.bytes_done);
        }
    }
    return sizes;
}

// Whether `path` still names the file open at `fd`.
bool still_named(const std::filesystem::path& path, int fd) {
    struct stat named {};
    struct stat held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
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
    } catch (const std::exception&) {
        // std::bad_alloc and the like, whose words are English.
        return fail(DownloadError::write("не удалось склеить части файла"));
    }
}

namespace {

// The joined track `joined` as the conversion takes it: the stream's
// `duration`, and `sound` where its runs' sound was made apart.
ConvertSource converted(const JoinedTrack& joined, std::optional<double> duration,
                        const media::MadeSound* sound) {
    return {joined.file,       duration, joined.report ? &*joined.report : nullptr,
            joined.runs.shape, sound,    joined.track->language};
}

}  // namespace

Result<std::filesystem::path, DownloadError> download_streams(const JobRun& job,
                                                              std::span<const StreamTrack> tracks,
                                                              const std::filesystem::path& target) {
    const JobContext& context = job.context;
    const media::ToolPaths& tools = job.tools;
    FileOps& files = job.files;
    const std::filesystem::path& work_dir = job.work_dir;
    const core::OutputFormat output = job.task.selection.output;
    if ((tracks.size() >= 2 || output != core::OutputFormat::original) && !tools.ffmpeg) {
        return fail(DownloadError::message(std::string(kFfmpegNeeded)));
    }

    if (auto fetched = download_stream(context, tracks, work_dir, files, true, PieceCheck::media);
        !fetched)
        return fail(std::move(fetched.error()));
    enter_processing(context);

    const auto sizes = piece_sizes(context, tracks);
    // What each track's runs are; a shape: its sound is made in it.
    std::vector<TrackRuns> runs(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        auto checked = check_runs(job, t, tracks[t], sizes[t]);
        if (!checked)
            return fail(std::move(checked.error()));
        runs[t] = std::move(*checked);
    }

    std::uint64_t join_total = 0;
    std::uint64_t join_done = 0;
    std::vector<std::filesystem::path> track_files;
    std::vector<JoinJob> joins;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto& track = tracks[t];
        auto file = track_path(work_dir, t, track.extension);
        track_files.push_back(file);
        // Joined already only as a plain file with one name, as the resume
        // took it; anything else there goes, and the track is joined anew.
        if (const auto size = plain_file_size(files, file)) {
            join_total += *size;
            join_done += *size;
            continue;
        }
        (void)files.remove(file);
        JoinJob join;
        join.track_file = std::move(file);
        join.joining_file = track_joining_path(work_dir, t, track.extension);
        if (const auto size = plain_file_size(files, join.joining_file)) {
            join_total += *size;
            join_done += *size;
        }
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            auto piece = part_path(work_dir, t, k);
            if (const auto size = plain_file_size(files, piece))
                join_total += *size;
            join.pieces.push_back(std::move(piece));
        }
        if (!track.init_segment)
            join.piece_sizes = sizes[t];
        joins.push_back(std::move(join));
    }

    core::JobProgress& progress = *context.progress;
    progress.stage_done.store(0);
    progress.stage_total.store(join_total);
    progress.set_stage(core::JobStage::join);
    progress.stage_done.fetch_add(join_done);
    if (auto joined = join_track_pieces(joins, progress, context.token, files); !joined)
        return fail(std::move(joined.error()));

    // What each track holds is read here once, from its bytes, and goes
    // with it to every tool that reads it. Each is opened once and held:
    // what is read of it here and by every tool is that file, whatever is
    // put at its name later.
    std::vector<UniqueFd> held;
    std::vector<MediaFile> media_files;
    for (const auto& file : track_files) {
        auto opened = hold_plain_file(files, file);
        if (!opened)
            return fail(std::move(opened.error()));
        MediaFile media{file, input_format_at(files, opened->get()),
                        platform::descriptor_path(opened->get())};
        held.push_back(std::move(*opened));
        if (media.format.empty()) {
            const bool empty = files.size_at(file) == 0;
            (void)files.remove(file);
            if (empty)
                return fail(DownloadError::incomplete("в собранном файле нет ни видео, ни звука"));
            // Bytes of no container (an error page, a playlist) come the same
            // way again: refused at once, never a passing fault to retry.
            return fail(DownloadError::other(std::string(kNotMedia)));
        }
        media_files.push_back(std::move(media));
    }

    std::optional<double> duration;
    std::vector<std::optional<media::MediaProbe>> reports(track_files.size());
    if (tools.ffprobe) {
        auto probes = probe_all(*tools.ffprobe, media_files, context.token);
        for (std::size_t i = 0; i < media_files.size(); ++i) {
            const auto& file = media_files[i].path;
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
            reports[i] = std::move(*probes[i]);
        }
    }

    // Each joined track as the road from here reads it.
    std::vector<JoinedTrack> joined;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const TrackLayout layout = layout_of(tracks[t], media_files[t]);
        joined.push_back({&tracks[t], std::move(media_files[t]), layout, sizes[t],
                          std::move(reports[t]), std::move(runs[t])});
    }

    // Runs are laid end to end, each where the one before it ended, for
    // every output but the stream as it came; what they say the output
    // holds, laid or not, is measured before it is placed.
    std::optional<RunFigures> expected;
    const RunFigures* runs_say = nullptr;
    if (output != core::OutputFormat::original) {
        auto laid = lay_runs(job, joined, target, &expected);
        if (!laid)
            return fail(std::move(laid.error()));
        runs_say = expected ? &*expected : nullptr;
        if (const auto* runs_laid = std::get_if<LaidRuns>(&*laid)) {
            return convert_output(
                job,
                {runs_laid->input, runs_laid->probe.duration, &runs_laid->probe, std::nullopt,
                 runs_laid->sound ? &*runs_laid->sound : nullptr, tracks.back().language,
                 AlreadySynced::no, runs_laid->picture_from, runs_say},
                target);
        }
        // A stream of runs that cannot be laid is saved on one clock still,
        // and the log says why.
        if (const LayingDecline decline = std::get<LayingDecline>(*laid);
            !keeps_one_clock_rightly(decline)) {
            log_line(context, "прогоны потока не уложены встык (" +
                                  std::string(laying_decline_name(decline)) +
                                  "): звук и изображение сведены по одним часам");
        }
    }

    // The sound of runs that differ in rate or channels, made run by run
    // for the one conversion or merge that writes the file, which reads it
    // from the folder it was made in.
    std::optional<ToolOutputs> sound_outputs;
    const auto sound_of =
        [&](std::size_t t) -> Result<std::optional<media::MadeSound>, DownloadError> {
        // Runs that agree (most streams) take no sound apart, nor a folder.
        if (!joined[t].runs.shape || !tools.ffmpeg)
            return std::optional<media::MadeSound>();
        auto made = sound_folder(job, shape_for(*joined[t].runs.shape, target), duration);
        if (!made)
            return fail(std::move(made.error()));
        sound_outputs.emplace(std::move(*made));
        return make_run_sound(job, t, joined[t], target, duration, *sound_outputs);
    };
    if (joined.size() == 1) {
        // Kept as it came, the file is named for what it holds; what is
        // moved is the file checked.
        if (output == core::OutputFormat::original) {
            if (!still_named(joined[0].file.path, held[0].get()))
                return fail(planted_error(joined[0].file.path));
            return convert_output(job, converted(joined[0], duration, nullptr),
                                  target_for_format(target, joined[0].file.format));
        }
        auto sound = sound_of(0);
        if (!sound)
            return fail(std::move(sound.error()));
        auto source = converted(joined[0], duration, sound->has_value() ? &**sound : nullptr);
        source.runs = runs_say;
        return convert_output(job, source, target);
    }
    if (joined.size() != 2)
        return fail(DownloadError::other("Неожиданное число дорожек"));

    auto ffmpeg = ffmpeg_needed_error(tools.ffmpeg);
    if (!ffmpeg)
        return fail(std::move(ffmpeg.error()));
    const auto result = result_path(work_dir, target);
    // FFmpeg writes into a file made new for it, in a folder made for it.
    auto outputs = ToolOutputs::make(files, work_dir);
    if (!outputs)
        return fail(std::move(outputs.error()));
    const std::string name = result.filename().string();
    // Packed audio starts where its first piece's stamp says, which its
    // joining kept beside it.
    std::optional<std::uint64_t> first_stamp;
    if (joined[1].layout == TrackLayout::packed) {
        const auto pieces =
            packed_pieces(files, joined[1].file.path, tracks[1].media_segments.size());
        if (pieces && !pieces->empty())
            first_stamp = pieces->front().timestamp;
    }
    auto merge = merge_job(
        {joined[0].file, joined[0].report ? &*joined[0].report : nullptr, tracks[0].clock_offset},
        {joined[1].file, joined[1].report ? &*joined[1].report : nullptr, tracks[1].clock_offset,
         first_stamp},
        outputs->held(name), tracks[1].language);
    merge.audio_shape = joined[1].runs.shape;
    auto sound = sound_of(1);
    if (!sound)
        return fail(std::move(sound.error()));
    merge.sound = std::move(*sound);
    UniqueFd made;
    if (auto merged = media::ffmpeg_stage(duration, context.token, progress, *ffmpeg, merge, &made);
        !merged) {
        return fail(ffmpeg_error(merged.error(), result));
    }
    if (auto agrees = check_saved_runs(job, made, runs_say); !agrees)
        return fail(std::move(agrees.error()));
    if (auto taken = outputs->take(name, result, made); !taken)
        return fail(std::move(taken.error()));
    return place_output(files, *context.clock, result, target);
}

}  // namespace rurov::download
