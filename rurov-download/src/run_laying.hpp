#pragma once

// Whether and how a stream's runs are laid end to end on one clock, decided
// in one place from what the run check, the tracks' listings and their
// stamps say: the laying (the picture's list, and the pieces of sound cut
// to it), or the one named reason it cannot be. Pure: lay_runs gathers what
// it reads and carries the laying out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/run_clock.hpp"

namespace rurov::download {

// How a joined track holds its runs.
enum class TrackLayout : std::uint8_t {
    ts,      // MPEG-TS: each run's pieces as they came
    packed,  // packed audio, its pieces' timestamps kept beside it
    fmp4,    // fragments behind one init segment at the file's start
};

// One piece of packed audio as its joining kept it.
struct StampedPiece {
    // Its first frame's timestamp, seconds, in the wrap of the picture's
    // clock; none without one.
    std::optional<double> stamp;
    std::uint64_t bytes = 0;  // its frames' bytes
    bool operator==(const StampedPiece&) const = default;
};

// What is known of one joined track before its runs are laid.
struct LayingTrack {
    TrackLayout layout = TrackLayout::ts;
    // The runs the check found (1: the track is one run).
    std::size_t runs = 1;
    // Each run's bytes in the file; empty where its pieces' sizes do not
    // add up to the file.
    std::vector<media::ByteSpan> spans;
    // ffprobe's report was had of the track.
    bool probed = true;
    bool picture = false;  // the report names a picture stream
    bool sound = false;    // the report names a sound stream of a known rate and channels
    // Packed audio: each run's pieces, in order.
    std::vector<std::vector<StampedPiece>> pieces;
    // Packed audio: how long each of `pieces` lasts as its frames' headers
    // state, run by run, where they were read: the pieces a run's start is
    // reckoned back from (before its first stamp) and its end on from (its
    // last stamped piece and those after it). Elsewhere none, its bytes at
    // the pace the stamps keep.
    std::vector<std::vector<std::optional<double>>> piece_seconds;
    // How long its runs last end to end as their pieces' own clocks say,
    // jumps between them left out; none where a piece's clock was not read.
    std::optional<double> seconds;
    bool operator==(const LayingTrack&) const = default;
};

// What lay_runs read for the plan.
struct LayingFacts {
    bool tools = true;  // ffprobe and FFmpeg were both found
    // The picture's track first, then the sound rendition's when there is
    // one.
    std::vector<LayingTrack> tracks;
    // Where the first track's picture lies, run by run; none where it was
    // not listed.
    std::optional<media::PictureRuns> picture;
    // Where the sound track's sound lies, run by run (MPEG-TS, fMP4); none
    // where it was not listed.
    std::optional<std::vector<std::optional<media::RunSound>>> sound;
    bool operator==(const LayingFacts&) const = default;
};

// Why the runs are not laid. The first two leave the stream on one clock
// rightly; the others are declines of a stream of runs, said in the job's
// log by laying_decline_name.
enum class LayingDecline : std::uint8_t {
    one_run,             // no track has more than one run
    packed_sound_alone,  // packed audio alone: its frames are laid by their count already
    tools_missing,
    tracks_not_one_or_two,
    track_not_probed,
    nothing_to_lay,  // the first track has neither picture nor sound
    rendition_without_picture,
    runs_not_found_in_file,
    picture_not_listed,
    picture_run_without_frames,
    no_run_with_picture,  // the track has a picture, and no run of it a frame
    run_without_picture_or_sound,
    sound_not_listed,
    packed_sound_without_stamps,
    packed_run_length_unknown,  // no two stamped pieces in a row tell the pace of its bytes
    sound_jumps_inside_run,
    sound_run_outside_picture,
};

// The decline's stable name, plain ASCII words ("runs-not-found-in-file").
[[nodiscard]] std::string_view laying_decline_name(LayingDecline decline);

// True where the stream is rightly on one clock (one_run,
// packed_sound_alone): nothing to say.
[[nodiscard]] bool keeps_one_clock_rightly(LayingDecline decline);

// The runs laid end to end.
struct Laying {
    // The list's runs of the first track's picture, each shown for as long
    // as its picture lasts and the runs of sound alone after it; empty for
    // sound alone.
    std::vector<media::ListedRun> picture;
    // The laid stream's length, seconds; for sound alone, its runs' own
    // (LayingTrack::seconds), 0 where not known.
    double seconds = 0;
    // The track whose sound is made (none: no sound).
    std::optional<std::size_t> sound_track;
    // The sound: one piece of its track per span, cut (where `cuts` has one
    // per span) on that run's own clock, end to end (media::SoundJob).
    std::vector<media::ByteSpan> sound_spans;
    std::vector<media::TimeSpan> cuts;
    // Where the picture starts on the laid clock: after the runs of sound
    // alone before its first frame, black until then.
    double picture_from = 0;
    bool operator==(const Laying&) const = default;
};

// The laying of `facts`, or why there is none. A stream of sound alone is
// laid run by run, each as long as its frames; with a picture, each run's
// picture lasts as its frames say, and each run of sound is placed on the
// laid picture's clock where its own timestamps fall against the picture's
// runs that hold them, in order, whatever the count or the place of the
// runs in either track: cut at the picture runs' boundaries, silence where
// no sound is. A run of sound alone in the picture's track lasts as its
// sound does, the picture before it held, or, before the first picture,
// none shown (Laying::picture_from).
[[nodiscard]] std::variant<Laying, LayingDecline> plan_laying(const LayingFacts& facts);

}  // namespace rurov::download
