#include <fcntl.h>

#include <string>

#include "placement.hpp"
#include "run_verdict.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream.hpp"
#include "stream_clock.hpp"
#include "stream_fetch.hpp"
#include "stream_join.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

// The joined track `joined` as the conversion takes it: the stream's
// `duration`, and `sound` where its runs' sound was made apart.
ConvertSource converted(const JoinedTrack& joined, std::optional<double> duration,
                        const media::MadeSound* sound) {
    return {joined.file,       duration, joined.report ? &*joined.report : nullptr,
            joined.runs.shape, sound,    joined.track->language};
}

// What the run check finds of each track's runs, from its pieces before
// they are joined.
Result<std::vector<TrackRuns>, DownloadError> check_track_runs(
    const JobRun& job, std::span<const StreamTrack> tracks,
    std::span<const std::vector<std::uint64_t>> sizes) {
    std::vector<TrackRuns> runs(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        auto checked = check_runs(job, t, tracks[t], sizes[t]);
        if (!checked)
            return fail(std::move(checked.error()));
        runs[t] = std::move(*checked);
    }
    return runs;
}

// The stream's runs laid end to end and converted, for every output but
// the stream as it came; none where they are not laid (the stream then
// takes the road of one clock, and the log says why where it is a stream
// of runs). What the runs say the output holds, laid or not, goes to
// `expected`, and the output is measured against it before it is placed.
std::optional<Result<std::filesystem::path, DownloadError>> convert_laid(
    const JobRun& job, const JoinedTracks& joined, const std::filesystem::path& target,
    std::optional<RunFigures>& expected) {
    auto laid = lay_runs(job, joined.tracks, target, &expected);
    if (!laid)
        return fail(std::move(laid.error()));
    if (const auto* runs_laid = std::get_if<LaidRuns>(&*laid)) {
        // Kept as it came, a picture and its sound rendition are merged
        // into the target's container all the same: laid, the runs are
        // copied into it as a remux copies them.
        core::Task remuxed = job.task;
        if (remuxed.selection.output == core::OutputFormat::original)
            remuxed.selection.output = core::OutputFormat::mp4;
        const JobRun as_remux{job.context, remuxed, job.tools, job.files, job.work_dir};
        return convert_output(as_remux,
                              {runs_laid->input, runs_laid->probe.duration, &runs_laid->probe,
                               std::nullopt, runs_laid->sound ? &runs_laid->sound->sound : nullptr,
                               joined.tracks.back().track->language, AlreadySynced::no,
                               runs_laid->picture_from, expected ? &*expected : nullptr},
                              target);
    }
    if (const LayingDecline decline = std::get<LayingDecline>(*laid);
        !keeps_one_clock_rightly(decline)) {
        log_line(job.context, "прогоны потока не уложены встык (" +
                                  std::string(laying_decline_name(decline)) +
                                  "): звук и изображение сведены по одним часам");
    }
    return std::nullopt;
}

// The sound of runs that differ in rate or channels, made run by run for
// the one conversion or merge that writes the file, which reads it from
// the folder it was made in (`outputs`, which must live until then); none
// where the runs agree (most streams: no sound apart, nor a folder).
Result<std::optional<HeldSound>, DownloadError> sound_of(const JobRun& job,
                                                         const JoinedTracks& joined, std::size_t t,
                                                         const std::filesystem::path& target,
                                                         std::optional<ToolOutputs>& outputs) {
    const JoinedTrack& track = joined.tracks[t];
    if (!track.runs.shape || !job.tools.ffmpeg)
        return std::optional<HeldSound>();
    auto made = sound_folder(job, shape_for(*track.runs.shape, target), joined.duration);
    if (!made)
        return fail(std::move(made.error()));
    outputs.emplace(std::move(*made));
    return make_run_sound(job, t, track, target, joined.duration, *outputs);
}

// The one track converted on one clock, or kept as it came.
Result<std::filesystem::path, DownloadError> convert_track(const JobRun& job,
                                                           const JoinedTracks& joined,
                                                           const std::filesystem::path& target,
                                                           const RunFigures* runs) {
    const JoinedTrack& track = joined.tracks[0];
    // Kept as it came, the file is named for what it holds; what is moved
    // is the file checked.
    if (job.task.selection.output == core::OutputFormat::original) {
        if (!platform::still_names(AT_FDCWD, track.file.path, track.held.get()))
            return fail(planted_error(track.file.path));
        return convert_output(job, converted(track, joined.duration, nullptr),
                              target_for_format(target, track.file.format));
    }
    std::optional<ToolOutputs> sound_outputs;
    auto sound = sound_of(job, joined, 0, target, sound_outputs);
    if (!sound)
        return fail(std::move(sound.error()));
    ConvertSource source =
        converted(track, joined.duration, sound->has_value() ? &(*sound)->sound : nullptr);
    source.runs = runs;
    return convert_output(job, source, target);
}

// The picture's track and the sound's merged on one clock.
Result<std::filesystem::path, DownloadError> merge_tracks(const JobRun& job,
                                                          const JoinedTracks& joined,
                                                          const std::filesystem::path& target,
                                                          const RunFigures* runs) {
    auto ffmpeg = ffmpeg_needed_error(job.tools.ffmpeg);
    if (!ffmpeg)
        return fail(std::move(ffmpeg.error()));
    const JoinedTrack& video = joined.tracks[0];
    const JoinedTrack& audio = joined.tracks[1];
    // Packed audio starts where its first piece's stamp says, which its
    // joining kept beside it.
    std::optional<std::uint64_t> first_stamp;
    if (audio.pieces && !audio.pieces->empty())
        first_stamp = audio.pieces->front().timestamp;
    std::optional<ToolOutputs> sound_outputs;
    auto sound = sound_of(job, joined, 1, target, sound_outputs);
    if (!sound)
        return fail(std::move(sound.error()));
    return write_final_output(
        job, *ffmpeg, joined.duration, target,
        [&](const std::filesystem::path& output) {
            auto merge = merge_job(
                {video.file, video.report ? &*video.report : nullptr, video.track->clock_offset},
                {audio.file, audio.report ? &*audio.report : nullptr, audio.track->clock_offset,
                 first_stamp},
                output, audio.track->language);
            merge.audio_shape = audio.runs.shape;
            if (*sound)
                merge.sound = (*sound)->sound;
            return media::FfmpegJob(std::move(merge));
        },
        runs);
}

}  // namespace

Result<std::filesystem::path, DownloadError> download_streams(const JobRun& job,
                                                              std::span<const StreamTrack> tracks,
                                                              const std::filesystem::path& target) {
    const core::OutputFormat output = job.task.selection.output;
    if ((tracks.size() >= 2 || output != core::OutputFormat::original) && !job.tools.ffmpeg) {
        return fail(DownloadError::message(std::string(kFfmpegNeeded)));
    }
    if (auto fetched =
            download_stream(job.context, tracks, job.work_dir, job.files, true, PieceCheck::media);
        !fetched)
        return fail(std::move(fetched.error()));
    enter_processing(job.context);

    const auto sizes = piece_sizes(job.context, tracks);
    auto runs = check_track_runs(job, tracks, sizes);
    if (!runs)
        return fail(std::move(runs.error()));
    auto joined = join_tracks(job, tracks, sizes, *runs);
    if (!joined)
        return fail(std::move(joined.error()));

    // Laid or not, a stream of runs is measured against them before it is
    // placed.
    // Kept as it came, one track is placed as it is; two are merged, and
    // their runs laid as for any other output.
    std::optional<RunFigures> expected;
    if (output != core::OutputFormat::original || joined->tracks.size() == 2) {
        if (auto laid = convert_laid(job, *joined, target, expected))
            return std::move(*laid);
    }
    const RunFigures* runs_say = expected ? &*expected : nullptr;
    if (joined->tracks.size() == 1)
        return convert_track(job, *joined, target, runs_say);
    if (joined->tracks.size() != 2)
        return fail(DownloadError::other("Неожиданное число дорожек"));
    return merge_tracks(job, *joined, target, runs_say);
}

}  // namespace rurov::download
