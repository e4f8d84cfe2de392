#include "stream_clock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "rurov/download/runner_io.hpp"
#include "rurov/media/run_clock.hpp"

namespace rurov::download {
namespace {

// The byte spans of track `t`'s runs in its joined file, where the file
// holds its pieces unchanged as their sizes state them; none otherwise
// (packed audio joined without its tags, an init segment, one run).
std::vector<media::ByteSpan> run_spans(FileOps& files, const StreamTrack& track,
                                       const MediaFile& file, const TrackRuns& runs,
                                       std::span<const std::uint64_t> sizes) {
    if (runs.runs.size() < 2 || track.init_segment || file.format == "aac" ||
        file.format == "mp3" || sizes.size() != track.media_segments.size()) {
        return {};
    }
    const auto size = files.size_at(file.path);
    return size ? piece_group_spans(sizes, runs.runs, *size) : std::vector<media::ByteSpan>{};
}

}  // namespace

Result<std::optional<LaidRuns>, DownloadError> lay_runs(
    const JobRun& run, std::span<const StreamTrack> tracks, std::span<const MediaFile> files,
    std::span<const TrackRuns> runs, std::span<const std::vector<std::uint64_t>> sizes,
    std::span<const std::optional<media::MediaProbe>> reports,
    const std::filesystem::path& target) {
    const media::ToolPaths& tools = run.tools;
    if (!tools.ffprobe || !tools.ffmpeg || tracks.empty() || tracks.size() > 2 ||
        files.size() != tracks.size() || !reports[0]) {
        return std::optional<LaidRuns>();
    }
    const auto* picture = reports[0]->first(media::StreamKind::video);
    const auto picture_spans = run_spans(run.files, tracks[0], files[0], runs[0], sizes[0]);
    if (!picture || picture_spans.empty())
        return std::optional<LaidRuns>();
    // The sound: the picture's track's own, or the rendition's, run for run.
    const std::size_t s = tracks.size() - 1;
    const auto* sound = reports[s] ? reports[s]->first(media::StreamKind::audio) : nullptr;
    const auto sound_spans =
        s == 0 ? picture_spans : run_spans(run.files, tracks[s], files[s], runs[s], sizes[s]);
    if (s == 1 && (!sound || sound_spans.size() != picture_spans.size()))
        return std::optional<LaidRuns>();

    auto probed = media::probe_picture_runs(*tools.ffprobe, files[0].path, files[0].format,
                                            picture_spans, run.context.token);
    if (!probed && probed.error().kind == media::FfmpegError::Kind::cancelled)
        return fail(DownloadError::stopped());
    if (!probed)
        return std::optional<LaidRuns>();
    std::vector<media::ListedRun> listed;
    std::vector<media::TimeSpan> cuts;
    double seconds = 0;
    for (std::size_t r = 0; r < picture_spans.size(); ++r) {
        const auto& picture_run = probed->runs[r];
        if (!picture_run || picture_run->shown.end <= picture_run->shown.start)
            return std::optional<LaidRuns>();
        listed.push_back({picture_spans[r], *picture_run});
        cuts.push_back(picture_run->shown);
        seconds += picture_run->shown.end - picture_run->shown.start;
    }

    const bool with_sound = sound && sound->sample_rate && sound->channels;
    const media::AudioShape shape =
        with_sound
            ? shape_for(
                  runs[s].shape.value_or(media::AudioShape{*sound->sample_rate, *sound->channels}),
                  target)
            : media::AudioShape{};
    // Raw samples take far more room than the stream did: refused at once
    // where they cannot fit, before FFmpeg fills the disk.
    if (with_sound) {
        if (auto room = ensure_room(run.files, run.work_dir, sound_bytes(shape, seconds)); !room)
            return fail(std::move(room.error()));
    }
    auto outputs = ToolOutputs::make(run.files, run.work_dir);
    if (!outputs)
        return fail(std::move(outputs.error()));
    LaidRuns laid{{outputs->path("runs.ffconcat"), "concat"},
                  {{*picture}, seconds, 0.0},
                  std::nullopt,
                  std::move(*outputs)};
    const std::string list = media::run_list(files[0].path, probed->stream_id, listed);
    {
        auto out = run.files.open(laid.picture.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!out)
            return fail(download_error_from_io(out.error()));
        if (auto written = write_all_at(run.files, out->get(), list, 0); !written)
            return fail(download_error_from_io(written.error()));
    }
    if (!with_sound)
        return std::optional(std::move(laid));

    const auto made = laid.outputs.path("sound.pcm");
    if (auto written = make_sound(
            run, media::SoundJob{files[s].path, files[s].format, sound_spans, shape, made, cuts},
            seconds);
        !written) {
        return fail(std::move(written.error()));
    }
    laid.probe.streams.push_back(*sound);
    laid.sound = media::MadeSound{made, shape, 0};
    return std::optional(std::move(laid));
}

}  // namespace rurov::download
