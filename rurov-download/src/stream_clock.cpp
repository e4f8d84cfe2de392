#include "stream_clock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/media/run_clock.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::download {
namespace {

// Each run's bytes in a track's joined file, and for packed audio the
// timestamp of each run's first frame.
struct TrackSpans {
    std::vector<media::ByteSpan> spans;
    std::vector<std::uint64_t> stamps;  // empty but for packed audio
    // fMP4: the init segment at the file's start, which each run is read
    // behind.
    std::optional<media::ByteSpan> init;
};

}  // namespace

std::optional<std::vector<PackedPiece>> packed_pieces(FileOps& files,
                                                      const std::filesystem::path& track_file,
                                                      std::size_t count) {
    // A line is some 30 bytes: far less than a million pieces take.
    constexpr std::uint64_t kMostBytes = 32 << 20;
    const auto path = packed_pieces_path(track_file);
    const auto size = plain_file_size(files, path);
    if (!size || *size > kMostBytes)
        return std::nullopt;
    auto in = files.open(path, O_RDONLY | O_NONBLOCK);
    if (!in)
        return std::nullopt;
    const auto bytes = read_bytes_at(files, in->get(), 0, static_cast<std::size_t>(*size));
    auto pieces = read_packed_pieces(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!pieces || pieces->size() != count)
        return std::nullopt;
    return pieces;
}

namespace {

// The byte spans of track `t`'s runs in its joined file, where the file
// holds its pieces as their sizes state them (for packed audio, as its
// joining kept them, with each run's first timestamp; behind fMP4's init
// segment, with it); none otherwise (one run, packed audio without its
// pieces' timestamps).
std::optional<TrackSpans> run_spans(FileOps& files, const StreamTrack& track, const MediaFile& file,
                                    const TrackRuns& runs, std::span<const std::uint64_t> sizes) {
    if (runs.runs.size() < 2)
        return std::nullopt;
    const auto size = files.size_at(file.path);
    if (!size)
        return std::nullopt;
    TrackSpans out;
    if (track.init_segment) {
        // The init segment is piece 0, ahead of every run's pieces.
        if (sizes.size() != track.piece_count())
            return std::nullopt;
        out.init = media::ByteSpan{0, sizes[0]};
        std::vector<std::size_t> firsts;
        for (const std::size_t first : runs.runs)
            firsts.push_back(first + 1);
        out.spans = piece_group_spans(sizes, firsts, *size);
    } else if (media::is_packed_audio(file.format)) {
        const auto pieces = packed_pieces(files, file.path, track.media_segments.size());
        if (!pieces)
            return std::nullopt;
        std::vector<std::uint64_t> untagged;
        for (const PackedPiece& piece : *pieces)
            untagged.push_back(piece.bytes);
        for (const std::size_t first : runs.runs) {
            if (first >= pieces->size() || !(*pieces)[first].timestamp)
                return std::nullopt;
            out.stamps.push_back(*(*pieces)[first].timestamp);
        }
        out.spans = piece_group_spans(untagged, runs.runs, *size);
    } else if (sizes.size() == track.media_segments.size()) {
        out.spans = piece_group_spans(sizes, runs.runs, *size);
    }
    if (out.spans.empty())
        return std::nullopt;
    return out;
}

// Makes the sound of `file`'s runs, each cut to its span of
// `cuts` where there are cuts, end to end in `shape`, into `laid`'s
// folder: some `seconds` long in all.
Status<DownloadError> lay_sound(const JobRun& run, LaidRuns& laid, const MediaFile& file,
                                const TrackSpans& runs, media::AudioShape shape,
                                std::vector<media::TimeSpan> cuts, double seconds) {
    const auto made = laid.outputs.held("sound.pcm");
    if (auto written = make_sound(run,
                                  media::SoundJob{tool_path(file), file.format, runs.spans, shape,
                                                  made, std::move(cuts), runs.init},
                                  seconds);
        !written) {
        return written;
    }
    // Read by the conversion as the file made here, whatever is put at its
    // name later.
    auto kept = laid.outputs.keep("sound.pcm");
    if (!kept)
        return fail(std::move(kept.error()));
    laid.sound = media::MadeSound{std::move(*kept), shape, 0};
    return {};
}

// The sound's shape in the output: the runs' own where they differ, else
// the sound's.
media::AudioShape output_shape(const TrackRuns& runs, const media::ProbeStream& sound,
                               const std::filesystem::path& target) {
    return shape_for(runs.shape.value_or(media::AudioShape{*sound.sample_rate, *sound.channels}),
                     target);
}

// The folder of the made files of `seconds` of sound in `shape` (none: no
// sound), after the room that sound takes is found free: raw samples take
// far more room than the stream did, refused at once where they cannot fit,
// before FFmpeg fills the disk.
Result<ToolOutputs, DownloadError> sound_folder(const JobRun& run,
                                                std::optional<media::AudioShape> shape,
                                                double seconds) {
    if (shape) {
        if (auto room = ensure_room(run.files, run.work_dir, sound_bytes(*shape, seconds)); !room)
            return fail(std::move(room.error()));
    }
    return ToolOutputs::make(run.files, run.work_dir);
}

// Sound alone: each run's frames decoded, end to end. A run lasts as long
// as its frames, which is what its timestamps say of it wherever it has no
// hole of its own.
Result<std::optional<LaidRuns>, DownloadError> lay_sound_runs(
    const JobRun& run, const StreamTrack& track, const MediaFile& file, const TrackRuns& runs,
    std::span<const std::uint64_t> sizes, const media::MediaProbe& report,
    const std::filesystem::path& target) {
    const auto* sound = report.first(media::StreamKind::audio);
    if (!sound || !sound->sample_rate || !sound->channels)
        return std::optional<LaidRuns>();
    // Packed audio alone takes the road of one clock: its frames are laid
    // end to end by their count already.
    const auto found = run_spans(run.files, track, file, runs, sizes);
    if (!found || !found->stamps.empty())
        return std::optional<LaidRuns>();
    // The stream's length as its clock states it, for the room and the
    // progress alone: the runs' own may differ by their jumps.
    const double seconds = report.duration.value_or(0);
    const media::AudioShape shape = output_shape(runs, *sound, target);
    auto outputs = sound_folder(run, shape, seconds);
    if (!outputs)
        return fail(std::move(outputs.error()));
    // The track is the conversion's input still: its sound is left for the
    // one made here.
    LaidRuns laid{file, {{*sound}, report.duration, 0.0}, std::nullopt, std::move(*outputs)};
    if (auto made = lay_sound(run, laid, file, *found, shape, {}, seconds); !made)
        return fail(std::move(made.error()));
    return std::optional(std::move(laid));
}

}  // namespace

std::filesystem::path packed_pieces_path(const std::filesystem::path& track_file) {
    auto path = track_file;
    path += ".pieces";
    return path;
}

std::string packed_pieces_text(std::span<const PackedPiece> pieces) {
    std::string text;
    for (const PackedPiece& piece : pieces) {
        text += std::to_string(piece.bytes) + ' ' +
                (piece.timestamp ? std::to_string(*piece.timestamp) : std::string("-")) + '\n';
    }
    return text;
}

std::optional<std::vector<PackedPiece>> read_packed_pieces(std::string_view text) {
    // A whole number in decimal, the whole of `word`.
    const auto number = [](std::string_view word) -> std::optional<std::uint64_t> {
        std::uint64_t out = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
        if (word.empty() || ec != std::errc() || end != word.data() + word.size())
            return std::nullopt;
        return out;
    };
    std::vector<PackedPiece> pieces;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const auto bytes = number(line.substr(0, space));
        const std::string_view stamp = line.substr(space + 1);
        const auto timestamp = stamp == "-" ? std::nullopt : number(stamp);
        if (!bytes || (stamp != "-" && (!timestamp || *timestamp >= std::uint64_t{1} << 33)))
            return std::nullopt;
        pieces.push_back({*bytes, timestamp});
    }
    return pieces;
}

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
    if (!picture) {
        if (tracks.size() != 1)
            return std::optional<LaidRuns>();
        return lay_sound_runs(run, tracks[0], files[0], runs[0], sizes[0], *reports[0], target);
    }
    const auto picture_found = run_spans(run.files, tracks[0], files[0], runs[0], sizes[0]);
    if (!picture_found || !picture_found->stamps.empty())
        return std::optional<LaidRuns>();
    const auto& picture_spans = picture_found->spans;
    // The sound: the picture's track's own, or the rendition's, run for run.
    const std::size_t s = tracks.size() - 1;
    const auto* sound = reports[s] ? reports[s]->first(media::StreamKind::audio) : nullptr;
    const auto sound_found =
        s == 0 ? picture_found : run_spans(run.files, tracks[s], files[s], runs[s], sizes[s]);
    if (!sound_found || (s == 1 && (!sound || sound_found->spans.size() != picture_spans.size())))
        return std::optional<LaidRuns>();

    auto probed = media::probe_picture_runs(*tools.ffprobe, tool_path(files[0]), files[0].format,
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
        // Packed audio is read from its run's first frame at 0: the cut
        // moves by where that frame stands beside the picture.
        double moved = 0;
        if (!sound_found->stamps.empty()) {
            moved = media::stamp_seconds(sound_found->stamps[r], picture_run->shown.start);
            // A stamp further from its picture than the run lasts is of
            // another clock: the runs are not placed by it.
            if (std::abs(moved - picture_run->shown.start) >
                picture_run->shown.end - picture_run->shown.start)
                return std::optional<LaidRuns>();
        }
        cuts.push_back({picture_run->shown.start - moved, picture_run->shown.end - moved});
        seconds += picture_run->shown.end - picture_run->shown.start;
    }

    const bool with_sound = sound && sound->sample_rate && sound->channels;
    const std::optional<media::AudioShape> shape =
        with_sound ? std::optional(output_shape(runs[s], *sound, target)) : std::nullopt;
    auto outputs = sound_folder(run, shape, seconds);
    if (!outputs)
        return fail(std::move(outputs.error()));
    LaidRuns laid{{outputs->path("runs.ffconcat"), "concat"},
                  {{*picture}, seconds, 0.0},
                  std::nullopt,
                  std::move(*outputs)};
    // The list names the picture's track by the descriptor the run holds
    // it at, and is read by the one it is held at itself.
    const std::string list =
        media::run_list(tool_path(files[0]), probed->stream_id, listed, picture_found->init);
    {
        auto out = laid.outputs.create("runs.ffconcat");
        if (!out)
            return fail(std::move(out.error()));
        if (auto written = write_all_at(run.files, *out, list, 0); !written)
            return fail(download_error_from_io(written.error()));
        laid.input.read_as = platform::descriptor_path(*out);
    }
    if (!shape)
        return std::optional(std::move(laid));
    if (auto made = lay_sound(run, laid, files[s], *sound_found, *shape, std::move(cuts), seconds);
        !made)
        return fail(std::move(made.error()));
    laid.probe.streams.push_back(*sound);
    return std::optional(std::move(laid));
}

}  // namespace rurov::download
