#include "stream_clock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/media/run_clock.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::download {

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

// What lay_runs read of one joined track: what the plan is told, and what
// carrying the laying out takes besides.
struct TrackRead {
    LayingTrack look;
    // fMP4: the init segment at the file's start, which each run is read
    // behind.
    std::optional<media::ByteSpan> init;
    // Packed audio: each run's pieces as its joining kept them.
    std::vector<std::vector<PackedPiece>> pieces;
    // The picture stream, as the report names it or, where runs of sound
    // alone come first and the report names none, as the first run with a
    // picture states its codec; and the run its picture is listed from.
    std::optional<media::ProbeStream> picture;
    std::size_t picture_from = 0;
};

// Reads what the laying needs of `joined`: its runs' bytes where the file
// holds its pieces as their sizes state them (packed audio as its joining
// kept them, fMP4 behind its init segment), and for packed audio its
// pieces' timestamps.
TrackRead read_track(FileOps& files, const JoinedTrack& joined) {
    const StreamTrack& track = *joined.track;
    const MediaFile& file = joined.file;
    const TrackRuns& runs = joined.runs;
    const std::span<const std::uint64_t> sizes = joined.piece_sizes;
    TrackRead out;
    LayingTrack& look = out.look;
    look.layout = joined.layout;
    look.runs = std::max<std::size_t>(1, runs.runs.size());
    look.probed = joined.report.has_value();
    look.seconds = runs.seconds;
    if (joined.report) {
        if (const auto* picture = joined.report->first(media::StreamKind::video))
            out.picture = *picture;
        const auto* sound = joined.report->first(media::StreamKind::audio);
        look.sound = sound && sound->sample_rate && sound->channels;
    }
    if (!out.picture && look.layout == TrackLayout::ts && joined.report &&
        runs.heads.size() == look.runs && look.runs > 1) {
        // ffprobe names the streams its first packets carry: a picture
        // that starts after runs of sound alone is known by its runs' heads.
        const auto pictured = std::ranges::find_if(
            runs.heads, [](const auto& head) { return head && !head->video_codec.empty(); });
        if (pictured != runs.heads.end()) {
            out.picture.emplace();
            out.picture->kind = media::StreamKind::video;
            out.picture->codec = (*pictured)->video_codec;
            out.picture_from = static_cast<std::size_t>(pictured - runs.heads.begin());
        }
    }
    look.picture = out.picture.has_value();
    const auto size = files.size_at(file.path);
    if (!size)
        return out;
    std::vector<std::size_t> firsts = runs.runs;
    if (firsts.empty())
        firsts.push_back(0);
    switch (look.layout) {
        case TrackLayout::fmp4: {
            // The init segment is piece 0, ahead of every run's pieces.
            if (sizes.size() != track.piece_count())
                return out;
            out.init = media::ByteSpan{0, sizes[0]};
            for (std::size_t& first : firsts)
                ++first;
            look.spans = piece_group_spans(sizes, firsts, *size);
            return out;
        }
        case TrackLayout::packed: {
            const auto pieces = packed_pieces(files, file.path, track.media_segments.size());
            if (!pieces)
                return out;
            std::vector<std::uint64_t> untagged;
            for (const PackedPiece& piece : *pieces)
                untagged.push_back(piece.bytes);
            look.spans = piece_group_spans(untagged, firsts, *size);
            if (look.spans.empty())
                return out;
            for (std::size_t r = 0; r < firsts.size(); ++r) {
                const std::size_t end = r + 1 < firsts.size() ? firsts[r + 1] : pieces->size();
                out.pieces.emplace_back(pieces->begin() + static_cast<std::ptrdiff_t>(firsts[r]),
                                        pieces->begin() + static_cast<std::ptrdiff_t>(end));
            }
            return out;
        }
        case TrackLayout::ts:
            if (firsts.size() == 1) {
                look.spans = {media::ByteSpan{0, *size}};
            } else if (sizes.size() == track.media_segments.size()) {
                look.spans = run_spans(sizes, runs, *size);
            }
            return out;
    }
    return out;
}

// Makes the sound of `laying` from `file` (its init segment `init`, for
// fMP4) in `shape`, into `laid`'s folder: some `seconds` long in all.
Status<DownloadError> lay_sound(const JobRun& job, LaidRuns& laid, const MediaFile& file,
                                const Laying& laying, const std::optional<media::ByteSpan>& init,
                                media::AudioShape shape, double seconds) {
    const auto made = laid.outputs.held("sound.pcm");
    if (auto written = make_sound(job,
                                  media::SoundJob{tool_path(file), file.format, laying.sound_spans,
                                                  shape, made, laying.cuts, init, laying.as_stated},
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

}  // namespace

Result<ToolOutputs, DownloadError> sound_folder(const JobRun& job,
                                                std::optional<media::AudioShape> shape,
                                                std::optional<double> seconds) {
    if (shape && seconds) {
        if (auto room = ensure_room(job.files, job.work_dir, sound_bytes(*shape, *seconds)); !room)
            return fail(std::move(room.error()));
    }
    return ToolOutputs::make(job.files, job.work_dir);
}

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

TrackLayout layout_of(const StreamTrack& track, const MediaFile& file) {
    if (track.init_segment)
        return TrackLayout::fmp4;
    return media::is_packed_audio(file.format) ? TrackLayout::packed : TrackLayout::ts;
}

Result<std::variant<LaidRuns, LayingDecline>, DownloadError> lay_runs(
    const JobRun& job, std::span<const JoinedTrack> joined, const std::filesystem::path& target) {
    using Laid = std::variant<LaidRuns, LayingDecline>;
    const media::ToolPaths& tools = job.tools;
    LayingFacts facts;
    facts.tools = tools.ffprobe && tools.ffmpeg;
    std::vector<TrackRead> read;
    for (const JoinedTrack& track : joined) {
        read.push_back(read_track(job.files, track));
        facts.tracks.push_back(read.back().look);
    }
    // The listings are asked of ffprobe only for a stream of runs, once
    // the tracks' files are found to hold them.
    if (std::ranges::all_of(facts.tracks, [](const LayingTrack& t) { return t.runs < 2; }))
        return Laid(LayingDecline::one_run);
    if (!facts.tools || joined.empty() || joined.size() > 2)
        return Laid(std::get<LayingDecline>(plan_laying(facts)));
    const std::size_t s = joined.size() - 1;

    const LayingTrack& first = facts.tracks[0];
    if (first.picture && !first.spans.empty()) {
        auto probed = media::probe_picture_runs(*tools.ffprobe, tool_path(joined[0].file),
                                                joined[0].file.format, first.spans,
                                                read[0].picture_from, job.context.token);
        if (!probed && probed.error().kind == media::FfmpegError::Kind::cancelled)
            return fail(DownloadError::stopped());
        if (probed)
            facts.picture = std::move(*probed);
    }
    const LayingTrack& sound = facts.tracks[s];
    // The sound's own clock is needed of a rendition, and of the picture's
    // track where a run of it has no picture.
    const bool sound_alone_runs =
        facts.picture && std::ranges::any_of(facts.picture->runs, [](const auto& picture) {
            return !picture || picture->shown.end <= picture->shown.start;
        });
    if (first.picture && sound.sound && sound.layout != TrackLayout::packed &&
        !sound.spans.empty() && (s == 1 || sound_alone_runs)) {
        // A rendition is listed whole; a run the listing finds no sound in,
        // or a run of sound alone in the picture's track, is asked alone,
        // as FFmpeg reads it.
        std::vector<std::size_t> alone;
        if (s == 1) {
            auto probed =
                media::probe_sound_runs(*tools.ffprobe, tool_path(joined[s].file),
                                        joined[s].file.format, sound.spans, job.context.token);
            if (!probed && probed.error().kind == media::FfmpegError::Kind::cancelled)
                return fail(DownloadError::stopped());
            if (probed) {
                facts.sound = std::move(*probed);
                for (std::size_t r = 0; r < facts.sound->size(); ++r) {
                    if (!(*facts.sound)[r])
                        alone.push_back(r);
                }
            }
        } else {
            facts.sound.emplace(sound.spans.size());
            for (std::size_t r = 0; r < facts.picture->runs.size(); ++r) {
                const auto& picture = facts.picture->runs[r];
                if (!picture || picture->shown.end <= picture->shown.start)
                    alone.push_back(r);
            }
        }
        for (const std::size_t r : alone) {
            auto probed = media::probe_run_sound(*tools.ffprobe, tool_path(joined[s].file),
                                                 joined[s].file.format, sound.spans[r],
                                                 read[s].init, job.context.token);
            if (!probed && probed.error().kind == media::FfmpegError::Kind::cancelled)
                return fail(DownloadError::stopped());
            if (probed)
                (*facts.sound)[r] = std::move(*probed);
        }
    }
    if (sound.layout == TrackLayout::packed) {
        // Each stamp in the wrap of the clock nearest the one before it,
        // from the picture's start.
        double near = facts.picture && !facts.picture->runs.empty() && facts.picture->runs[0]
                          ? facts.picture->runs[0]->shown.start
                          : 0;
        for (const auto& pieces : read[s].pieces) {
            auto& laid = facts.tracks[s].pieces.emplace_back();
            for (const PackedPiece& piece : pieces) {
                if (piece.timestamp)
                    near = media::stamp_seconds(*piece.timestamp, near);
                laid.push_back({piece.timestamp ? std::optional(near) : std::nullopt, piece.bytes});
            }
        }
    }

    auto planned = plan_laying(facts);
    if (const auto* decline = std::get_if<LayingDecline>(&planned))
        return Laid(*decline);
    const Laying& laying = std::get<Laying>(planned);
    const auto* sound_stream =
        laying.sound_track ? joined[*laying.sound_track].report->first(media::StreamKind::audio)
                           : nullptr;
    const std::optional<media::AudioShape> shape =
        sound_stream ? std::optional(output_shape(joined[s].runs, *sound_stream, target))
                     : std::nullopt;

    if (laying.picture.empty()) {
        // Sound alone, each run's frames decoded end to end: as long as its
        // runs' own clocks say, for the room and the progress, never the
        // span its timestamps jump across; the stream's length as its
        // report states it where they were not read.
        const double seconds =
            laying.seconds > 0 ? laying.seconds : joined[0].report->duration.value_or(0);
        auto outputs = sound_folder(job, shape, seconds);
        if (!outputs)
            return fail(std::move(outputs.error()));
        // The track is the conversion's input still: its sound is left for
        // the one made here.
        LaidRuns laid{joined[0].file,
                      {{*sound_stream}, seconds > 0 ? std::optional(seconds) : std::nullopt, 0.0},
                      std::nullopt,
                      std::move(*outputs)};
        if (auto made = lay_sound(job, laid, joined[0].file, laying, read[0].init, *shape, seconds);
            !made)
            return fail(std::move(made.error()));
        return Laid(std::move(laid));
    }

    const auto& picture = read[0].picture;
    auto outputs = sound_folder(job, shape, laying.seconds);
    if (!outputs)
        return fail(std::move(outputs.error()));
    LaidRuns laid{{outputs->path("runs.ffconcat"), "concat"},
                  {{*picture}, laying.seconds, 0.0},
                  std::nullopt,
                  std::move(*outputs),
                  laying.picture_from};
    // The list names the picture's track by the descriptor the run holds
    // it at, and is read by the one it is held at itself.
    const std::string list = media::run_list(tool_path(joined[0].file), facts.picture->stream_id,
                                             laying.picture, read[0].init);
    {
        auto out = laid.outputs.create("runs.ffconcat");
        if (!out)
            return fail(std::move(out.error()));
        if (auto written = write_all_at(job.files, *out, list, 0); !written)
            return fail(download_error_from_io(written.error()));
        laid.input.read_as = platform::descriptor_path(*out);
    }
    if (!shape)
        return Laid(std::move(laid));
    if (auto made =
            lay_sound(job, laid, joined[s].file, laying, read[s].init, *shape, laying.seconds);
        !made)
        return fail(std::move(made.error()));
    laid.probe.streams.push_back(*sound_stream);
    return Laid(std::move(laid));
}

}  // namespace rurov::download
