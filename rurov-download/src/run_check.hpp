#pragma once

// The runs of a stream as the stream job checks them: each run (pieces on
// one clock, a run starting at an HLS EXT-X-DISCONTINUITY, at a change of
// what the pieces carry, or where the pieces' timestamps jump, tagged or
// not) told from the heads and clocks of its pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/sound_runs.hpp"
#include "stream.hpp"
#include "work_folder.hpp"

namespace rurov::download {

// What the check learnt of one track's runs.
struct TrackRuns {
    // The shape the output's sound is made in where the runs' sound differs
    // in rate or channels: that of the most sound. None where every run
    // agrees (the sound is copied as it comes) or none could be read.
    std::optional<media::AudioShape> shape;
    // Where the output's shape is set: the first media segment of each
    // stretch (runs one after another that share a shape), ascending, from
    // 0, where the sound is made apart. A run whose shape could not be read
    // goes with the stretch before it. Packed audio's are found again by
    // its frames instead (packed_stretches). Empty without a shape.
    std::vector<std::size_t> stretches;
    // The first media segment of every run, ascending, from 0, where the
    // track has more than one: a run starts at each EXT-X-DISCONTINUITY, at
    // each piece whose head differs from the one before and at each whose
    // timestamps jump from where the one before ended, tagged or not
    // (run_starts).
    // Empty for a track of one run.
    std::vector<std::size_t> runs;
    // How long its pieces last end to end as their own clocks say
    // (pieces_seconds); none where a piece's clock was not read.
    std::optional<double> seconds;
    // Each run's head as the check had it, in run order (one for a track
    // of one run); empty where its runs' heads were not read (fMP4, packed
    // audio told by its frames alone).
    std::vector<std::optional<media::RunHead>> heads;
    // Where it holds one for each of `runs`: the bytes of the run's first
    // piece before the run starts, where a jump of the clock inside a piece
    // starts a run in it (media::ts_clock_parts). Empty where every run
    // starts where its first piece does.
    std::vector<std::uint64_t> within;
    bool operator==(const TrackRuns&) const = default;
};

// One run of a track as the check read it.
struct RunSeen {
    std::size_t first = 0;  // its first media segment
    // Its codecs and the rate and channels its sound decodes to, as its
    // first piece's head and a tool tell them; none where neither could.
    std::optional<media::RunHead> head;
    // Of packed audio walked frame by frame: its bytes in each shape its
    // frames state, in order. Empty: its pieces count in its head's shape.
    std::vector<std::pair<media::AudioShape, std::uint64_t>> frames;
    bool operator==(const RunSeen&) const = default;
};

// One media segment of a track as the run check read it.
struct PieceSeen {
    // An EXT-X-DISCONTINUITY stands before it.
    bool tagged = false;
    // What its first bytes carry, and what its last frames do (packed
    // audio may change shape within a piece); none where they were not read.
    std::optional<media::RunHead> head;
    std::optional<media::RunHead> ends_in;
    // Where it lies on its stream's clock, as its own timestamps say; none
    // where its bytes do not tell (fMP4, a piece not read).
    std::optional<media::PieceClock> clock;
    // Its clock's end is its stamp and its frames' samples counted (packed
    // audio, as a per-segment encoder pads each piece to whole frames):
    // exact, so where its stamp lies apart from where the frames before it
    // end, the stamp is where it plays.
    bool counted = false;
    bool operator==(const PieceSeen&) const = default;
};

// Why a run starts at a piece.
enum class RunStart : std::uint8_t {
    first,  // the track's first piece
    tag,    // an EXT-X-DISCONTINUITY
    head,   // a head of another codec or shape than the piece before ends in
    jump,   // timestamps that do not go on from where the piece before ended
    // Packed audio stamped more than half a frame from where the frames of
    // its run before it end.
    stamp,
};

struct RunStartAt {
    std::size_t piece = 0;
    RunStart why = RunStart::first;
    bool operator==(const RunStartAt&) const = default;
};

// Where the runs of `pieces` start, in order: at the first piece, at each
// tag, at each piece whose head differs from what the last piece read ends
// in, and at each piece whose first timestamp is not where the piece just
// before it ended: further than two frames (of the longer of the two, at
// most a second each) and the stream's usual jitter (twice the middle
// distance between its pieces, at least 0.1 s and at most 1 s), either way
// round the clock's wrap; and, where the pieces' clocks are counted, at
// each piece stamped more than half a frame from where the frames of its run
// before it end, their small steps added up (each piece padded to whole
// frames lasts a little longer than its stamps step). A piece whose clock
// or whose neighbour's was not read starts no run by its timestamps. The
// first reason wins.
[[nodiscard]] std::vector<RunStartAt> run_starts(std::span<const PieceSeen> pieces);

// The bytes of the first `k` pieces of `sizes` (all of them where `k` is
// past the end).
[[nodiscard]] std::uint64_t sum_before(std::span<const std::uint64_t> sizes, std::size_t k);

// Each run's bytes in a file of pieces of `sizes` laid end to end
// (`file_size` bytes): from its first piece (and `runs.within`'s bytes
// into it) to where the next run starts; the whole file for a track of one
// run. Empty where the sizes do not add up to the file or a run does not
// start after the one before.
[[nodiscard]] std::vector<media::ByteSpan> run_spans(std::span<const std::uint64_t> sizes,
                                                     const TrackRuns& runs,
                                                     std::uint64_t file_size);

// How long `pieces` last end to end: each from its first frame to its
// last frame's end on its own clock, whatever its timestamps jump from the
// piece before. None where a piece's clock was not read, or runs back.
[[nodiscard]] std::optional<double> pieces_seconds(std::span<const PieceSeen> pieces);

// Where a run's head is taken from.
enum class HeadFrom : std::uint8_t {
    own,   // its own bytes alone
    tool,  // ffprobe's (or FFmpeg's) report of its first piece
    like,  // the report on an earlier run of the same head
};

struct HeadAsk {
    HeadFrom from = HeadFrom::own;
    std::size_t like = 0;  // for HeadFrom::like: the run whose report stands for it
    bool operator==(const HeadAsk&) const = default;
};

// Whether a run's own head tells its kind apart: it was read, and states
// its sound's shape or has no sound.
[[nodiscard]] bool head_tells_apart(const std::optional<media::RunHead>& own);

// Where the head of each of the runs `own` comes from, each as its own
// bytes tell it (its first piece's head, none where it could not be read;
// the shapes its frames state for packed audio): a stream of one run whose
// head was read and whose frames keep one shape takes its own (most
// streams: no tool is asked at all); else the tool is asked once of the
// first run of each head that tells it apart, the later runs of that head
// taking its report, and of every run whose head does not.
[[nodiscard]] std::vector<HeadAsk> heads_to_ask(std::span<const RunSeen> own);

// What the runs `seen` of a track of `segments` media segments make, in
// order and each starting after the one before: the runs; the shapes their
// sound comes in tallied by pieces (packed audio's by bytes), the output's
// that of the most, the first of the largest (the programme's, before an
// advert of as many); and the stretches where the heads' shapes change. A
// track whose video or sound changes codec from one run to the next is
// refused (Other, in Russian).
[[nodiscard]] Result<TrackRuns, DownloadError> plan_runs(std::span<const RunSeen> seen,
                                                         std::size_t segments);

// Checks the runs of track `t` of the job: every piece's head and clock are
// read once from its own bytes (read_run_head and read_ts_clock, its frames
// walked and its timestamp tag read for packed audio; an MPEG-TS piece whose
// clock may jump inside it read whole for its parts, each seen as a piece),
// runs start where run_starts says, and the first piece of each kind of run is asked of
// ffprobe, or FFmpeg's own listing where ffprobe is missing, which know the
// rate a run decodes to (HE-AAC states half of it), its bytes read in
// place; a run whose head cannot be read is asked of the tool alone. Then
// plan_runs. `sizes` are the track's piece sizes as the records state them
// (empty when unknown), by which a piece whose file is gone is found in the
// joining or track file. A track with an init segment has the runs its tags
// start alone: its pieces carry no head of their own, and their clocks
// (tfdt) are not read.
// Where no run could be told (packed audio joined by an earlier run, its
// pieces gone and its tags taken out), the track file's frames tell the
// shapes.
[[nodiscard]] Result<TrackRuns, DownloadError> check_runs(const JobRun& job, std::size_t t,
                                                          const StreamTrack& track,
                                                          std::span<const std::uint64_t> sizes);

// A stretch of packed audio: its frames one after another that share a
// shape (none: no frame of it states one), their span of bytes, and how
// long they last on the 90-kHz clock.
struct PackedStretch {
    media::ByteSpan span;
    std::optional<media::AudioShape> shape;
    double ticks = 0;
};

// The stretches of the packed audio held open at `fd` (`size` bytes),
// walked frame by frame (ID3v2 tags stepped over, bytes of no frame passed
// one by one), read through `files` from the descriptor, never a name.
[[nodiscard]] Result<std::vector<PackedStretch>, DownloadError> packed_stretches(
    FileOps& files, int fd, std::uint64_t size, const std::stop_token& stop);

// How long the frames of packed audio in `span` of the file open as `fd`
// last as their headers state, seconds (walked as packed_spans walks).
[[nodiscard]] Result<double, DownloadError> packed_seconds(FileOps& files, int fd,
                                                           media::ByteSpan span,
                                                           const std::stop_token& stop);

}  // namespace rurov::download
