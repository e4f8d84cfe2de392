#include "stream_clock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ranges>
#include <string>
#include <variant>

#include "run_check.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/media/run_clock.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/process.hpp"
#include "stream_sound.hpp"

namespace rurov::download {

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

// How long the pieces of packed audio `runs` (in `joined`'s file one after
// another, run by run) that a run's start or end is reckoned from last as
// their frames state: those before its first stamped piece, and its last
// stamped piece and those after it. None for the others, and where the
// frames could not be read.
std::vector<std::vector<std::optional<double>>> reckoned_seconds(
    const JobRun& job, const JoinedTrack& joined, std::span<const std::vector<PackedPiece>> runs) {
    std::vector<std::vector<std::optional<double>>> out;
    std::uint64_t at = 0;  // where the piece starts in the file
    for (const auto& run : runs) {
        auto& seconds = out.emplace_back(run.size());
        const auto first = std::ranges::find_if(
            run, [](const PackedPiece& piece) { return piece.timestamp.has_value(); });
        const auto last = std::ranges::find_if(
            std::views::reverse(run),
            [](const PackedPiece& piece) { return piece.timestamp.has_value(); });
        const auto before = static_cast<std::size_t>(first - run.begin());
        const std::size_t from =
            last == std::views::reverse(run).end()
                ? 0
                : run.size() - 1 -
                      static_cast<std::size_t>(last - std::views::reverse(run).begin());
        for (std::size_t i = 0; i < run.size(); ++i) {
            const media::ByteSpan span{at, at + run[i].bytes};
            at = span.end;
            if (i >= before && i < from)
                continue;
            if (auto lasts = packed_seconds(job.files, joined.held.get(), span, job.context.token))
                seconds[i] = *lasts;
        }
    }
    return out;
}

// Reads what the laying needs of `joined`: its runs' bytes where the file
// holds its pieces as their sizes state them (packed audio as its joining
// kept them, fMP4 behind its init segment), and for packed audio its
// pieces' timestamps.
TrackRead read_track(const JobRun& job, const JoinedTrack& joined) {
    const StreamTrack& track = *joined.track;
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
    // Asked of the file held, whatever stands at its name by now.
    const auto size = platform::held_size(joined.held.get());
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
            const auto& pieces = joined.pieces;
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
            look.piece_seconds = reckoned_seconds(job, joined, out.pieces);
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
    // Read by the conversion as the file made here, whatever is put at its
    // name later.
    auto made = make_sound(job,
                           media::SoundJob{tool_path(file), file.format, laying.sound_spans, shape,
                                           laid.outputs.held("sound.pcm"), laying.cuts, init},
                           seconds);
    if (!made)
        return fail(std::move(made.error()));
    const std::filesystem::path read_as = platform::descriptor_path(made->get());
    laid.sound = HeldSound{media::MadeSound{read_as, shape, 0}, std::move(*made)};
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

SoundListing sound_listing(const LayingFacts& facts) {
    SoundListing out;
    if (facts.tracks.empty() || facts.tracks.size() > 2 || !facts.picture)
        return out;
    const std::size_t s = facts.tracks.size() - 1;
    const LayingTrack& sound = facts.tracks[s];
    if (!facts.tracks[0].picture || !sound.sound || sound.layout == TrackLayout::packed ||
        sound.spans.empty()) {
        return out;
    }
    if (s == 1) {
        out.rendition = true;
        return out;
    }
    for (std::size_t r = 0; r < facts.picture->runs.size(); ++r) {
        const auto& picture = facts.picture->runs[r];
        if (!picture || picture->shown.end <= picture->shown.start)
            out.alone.push_back(r);
    }
    return out;
}

std::vector<std::size_t> unheard_runs(std::span<const std::optional<media::RunSound>> listed) {
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < listed.size(); ++r) {
        if (!listed[r])
            out.push_back(r);
    }
    return out;
}

media::PictureRuns frames_where_heads_name_picture(
    media::PictureRuns picture, std::span<const std::optional<media::RunHead>> heads) {
    if (heads.size() != picture.runs.size())
        return picture;
    for (std::size_t r = 0; r < heads.size(); ++r) {
        const auto& head = heads[r];
        if (head && head->video_codec.empty() && !head->audio_codec.empty())
            picture.runs[r].reset();
    }
    return picture;
}

std::vector<std::vector<StampedPiece>> stamped_pieces(
    std::span<const std::vector<PackedPiece>> runs,
    const std::optional<media::PictureRuns>& picture) {
    double near =
        picture && !picture->runs.empty() && picture->runs[0] ? picture->runs[0]->shown.start : 0;
    std::vector<std::vector<StampedPiece>> out;
    for (const auto& pieces : runs) {
        auto& laid = out.emplace_back();
        for (const PackedPiece& piece : pieces) {
            if (piece.timestamp)
                near = media::stamp_seconds(*piece.timestamp, near);
            laid.push_back({piece.timestamp ? std::optional(near) : std::nullopt, piece.bytes});
        }
    }
    return out;
}

namespace {

// What ffprobe says of where `ask` lies, into `into`; Stopped where the
// job was stopped, and nothing where ffprobe could not tell.
template <typename Listed, typename Listing>
Status<DownloadError> take_listing(Result<Listed, media::FfmpegError> ask, Listing& into) {
    if (!ask && ask.error().kind == media::FfmpegError::Kind::cancelled)
        return fail(DownloadError::stopped());
    if (ask)
        into = std::move(*ask);
    return {};
}

// Asks ffprobe for the listings the plan waits on, into `facts`: the
// picture's runs, then the sound sound_listing names, and where packed
// audio's stamps fall on the picture's clock.
Status<DownloadError> list_runs(const JobRun& job, std::span<const JoinedTrack> joined,
                                std::span<const TrackRead> read, LayingFacts& facts) {
    const std::filesystem::path& ffprobe = *job.tools.ffprobe;
    const std::stop_token& stop = job.context.token;
    const std::size_t s = joined.size() - 1;
    if (auto listed = take_listing(
            media::probe_picture_runs(ffprobe, tool_path(joined[0].file), joined[0].file.format,
                                      facts.tracks[0].spans, read[0].picture_from, stop),
            facts.picture);
        !listed) {
        return listed;
    }
    if (facts.picture)
        facts.picture =
            frames_where_heads_name_picture(std::move(*facts.picture), joined[0].runs.heads);
    const LayingTrack& sound = facts.tracks[s];
    const SoundListing listing = sound_listing(facts);
    std::vector<std::size_t> alone = listing.alone;
    if (listing.rendition) {
        // A rendition is listed whole; a run the listing finds no sound
        // in is asked alone, as FFmpeg reads it.
        if (auto listed =
                take_listing(media::probe_sound_runs(ffprobe, tool_path(joined[s].file),
                                                     joined[s].file.format, sound.spans, stop),
                             facts.sound);
            !listed) {
            return listed;
        }
        if (facts.sound)
            alone = unheard_runs(*facts.sound);
    } else if (!alone.empty()) {
        facts.sound.emplace(sound.spans.size());
    }
    for (const std::size_t r : alone) {
        if (auto listed = take_listing(
                media::probe_run_sound(ffprobe, tool_path(joined[s].file), joined[s].file.format,
                                       sound.spans[r], read[s].init, stop),
                (*facts.sound)[r]);
            !listed) {
            return listed;
        }
    }
    if (sound.layout == TrackLayout::packed)
        facts.tracks[s].pieces = stamped_pieces(read[s].pieces, facts.picture);
    return {};
}

// Carries `laying` out: the picture's runs listed for FFmpeg's concat
// demuxer (none for sound alone, whose track is the conversion's input
// still, its sound left for the one made here), and the sound made cut to
// them, in a folder made for them after the room the sound takes is found
// free.
Result<LaidRuns, DownloadError> carry_out(const JobRun& job, std::span<const JoinedTrack> joined,
                                          std::span<const TrackRead> read, const LayingFacts& facts,
                                          const Laying& laying,
                                          const std::filesystem::path& target) {
    const std::size_t s = joined.size() - 1;
    const auto* sound_stream =
        laying.sound_track ? joined[*laying.sound_track].report->first(media::StreamKind::audio)
                           : nullptr;
    const std::optional<media::AudioShape> shape =
        sound_stream ? std::optional(output_shape(joined[s].runs, *sound_stream, target))
                     : std::nullopt;
    const bool pictured = !laying.picture.empty();
    // Sound alone lasts as its runs' own clocks say, for the room and the
    // progress, never the span its timestamps jump across; as its report
    // states where they were not read.
    const double seconds =
        pictured || laying.seconds > 0 ? laying.seconds : joined[0].report->duration.value_or(0);
    auto outputs = sound_folder(job, shape, seconds);
    if (!outputs)
        return fail(std::move(outputs.error()));
    LaidRuns laid{joined[0].file,
                  {{}, seconds > 0 ? std::optional(seconds) : std::nullopt, 0.0},
                  std::nullopt,
                  std::move(*outputs),
                  laying.picture_from};
    if (pictured) {
        // The list names the picture's track by the descriptor the run
        // holds it at, and is read by the one it is held at itself; what it
        // names is recorded as it is written, for the tools to be handed.
        const std::filesystem::path& track = tool_path(joined[0].file);
        const std::string list =
            media::run_list(track, facts.picture->stream_id, laying.picture, read[0].init);
        auto out = laid.outputs.create("runs.ffconcat");
        if (!out)
            return fail(std::move(out.error()));
        if (auto written = write_all_at(job.files, *out, list, 0); !written)
            return fail(download_error_from_io(written.error()));
        laid.listed = media::ListedFiles(*out, {track});
        laid.input = {laid.outputs.path("runs.ffconcat"), "concat",
                      platform::descriptor_path(*out)};
        laid.probe.streams.push_back(*read[0].picture);
    }
    if (!shape)
        return laid;
    if (auto made = lay_sound(job, laid, joined[s].file, laying, read[s].init, *shape, seconds);
        !made)
        return fail(std::move(made.error()));
    laid.probe.streams.push_back(*sound_stream);
    return laid;
}

}  // namespace

Result<std::variant<LaidRuns, LayingDecline>, DownloadError> lay_runs(
    const JobRun& job, std::span<const JoinedTrack> joined, const std::filesystem::path& target,
    std::optional<RunFigures>* expected) {
    using Laid = std::variant<LaidRuns, LayingDecline>;
    LayingFacts facts;
    facts.tools = job.tools.ffprobe && job.tools.ffmpeg;
    std::vector<TrackRead> read;
    for (const JoinedTrack& track : joined) {
        read.push_back(read_track(job, track));
        facts.tracks.push_back(read.back().look);
    }
    // The listings are asked of ffprobe only where the plan waits on them:
    // a stream of runs whose picture's runs are found in its file.
    auto planned = plan_laying(facts);
    if (const auto* decline = std::get_if<LayingDecline>(&planned);
        decline && *decline == LayingDecline::picture_not_listed) {
        if (auto listed = list_runs(job, joined, read, facts); !listed)
            return fail(std::move(listed.error()));
        planned = plan_laying(facts);
    }
    if (expected != nullptr)
        *expected = run_figures(facts.picture, std::get_if<Laying>(&planned),
                                facts.tracks.empty() ? std::nullopt : facts.tracks[0].seconds);
    if (const auto* decline = std::get_if<LayingDecline>(&planned))
        return Laid(*decline);
    auto laid = carry_out(job, joined, read, facts, std::get<Laying>(planned), target);
    if (!laid)
        return fail(std::move(laid.error()));
    return Laid(std::move(*laid));
}

}  // namespace rurov::download
