#pragma once

// The join of a stream's tracks: each track's pieces appended in order to
// its joining file and moved onto its track file (packed audio written anew
// without its pieces' tags, which are kept beside it), then each track held
// open, told by its bytes and checked with ffprobe, and gathered for the
// road after the join (JoinedTrack). Runs on the job's thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "run_check.hpp"
#include "run_laying.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream.hpp"

namespace rurov::download {

// The joining of one track's pieces.
struct JoinJob {
    std::filesystem::path track_file;           // "track{t}.{ext}"
    std::filesystem::path joining_file;         // "track{t}.{ext}.joining"
    std::vector<std::filesystem::path> pieces;  // every piece, in position order
    // The size of every piece, in position order, for a track that may be
    // packed audio; empty for any other. When they add up to the joined
    // file and it holds ADTS or MPEG audio, the track file is written
    // without the ID3v2 tags that start each piece (the timestamp tag of
    // HLS packed audio), which the audio demuxers would read as broken
    // frames in the middle of the stream.
    std::vector<std::uint64_t> piece_sizes;
};

// Appends each job's pieces in order to its joining file, deleting every
// piece once its bytes are flushed into that file, then syncs the joining
// file and renames it to the track file (written anew without the pieces'
// leading ID3v2 tags where `piece_sizes` asks for it). A joining file that
// already holds bytes is continued: pieces that no longer exist are
// skipped. Adds every copied byte to `progress.stage_done`. Checks `stop`
// before every copied block. Writes, syncs and renames go through `files`.
// Each track file is held from when it is made (its joining file, or the
// file written without tags) to when it stands at its name, and after:
// one descriptor per job, in order, open to be read and lifted where a
// tool can be handed it. Failures are Write; a stop is Stopped; another
// file found at the joining file's name or the track's once it is moved
// there is planted_error's, the track's name then removed.
[[nodiscard]] Result<std::vector<platform::UniqueFd>, DownloadError> join_track_pieces(
    std::span<const JoinJob> jobs, core::JobProgress& progress, std::stop_token stop,
    FileOps& files = *system_file_ops());

// The run's own file held at `fd` opened anew to be read, through the
// descriptor and never a name (a file whose name was taken from it is
// still the one opened), and lifted where a tool can be handed it
// (platform::lift_for_tools).
[[nodiscard]] Result<platform::UniqueFd, DownloadError> reopened_for_tools(int fd);

// What joining a packed-audio track learnt of one of its pieces, kept
// beside the track for its runs to be found in it: the piece's bytes
// without its leading ID3v2 tags, and the timestamp those tags gave its
// first frame (90 kHz, 33 bits).
struct PackedPiece {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> timestamp;
    bool operator==(const PackedPiece&) const = default;
};

// Where the pieces of the packed-audio track `track_file` are kept:
// "{track_file}.pieces".
[[nodiscard]] std::filesystem::path packed_pieces_path(const std::filesystem::path& track_file);

// The pieces as their file holds them: a line each, its bytes and its
// timestamp ("-" without one), in decimal.
[[nodiscard]] std::string packed_pieces_text(std::span<const PackedPiece> pieces);

// The pieces of a file packed_pieces_text wrote; none where any line is
// not one it writes.
[[nodiscard]] std::optional<std::vector<PackedPiece>> read_packed_pieces(std::string_view text);

// The pieces the joining of the packed-audio track `track_file` kept
// beside it; none where they are not there, or not one for each of `count`
// pieces.
[[nodiscard]] std::optional<std::vector<PackedPiece>> packed_pieces(
    FileOps& files, const std::filesystem::path& track_file, std::size_t count);

// The byte spans, in a file joined of pieces of `sizes`, of the groups of
// pieces that start at each of `firsts` (ascending), each to the next
// group's first piece or the last piece's end. None where the file is not
// `file_size` long as `sizes` say, or a group holds no piece.
[[nodiscard]] std::vector<media::ByteSpan> piece_group_spans(std::span<const std::uint64_t> sizes,
                                                             std::span<const std::size_t> firsts,
                                                             std::uint64_t file_size);

// The size of every piece of every track as its record states it, in
// position order; empty for a track whose records do not all say done.
[[nodiscard]] std::vector<std::vector<std::uint64_t>> piece_sizes(
    const JobContext& context, std::span<const StreamTrack> tracks);

// One joined track as the road after the join reads it, gathered once.
struct JoinedTrack {
    const StreamTrack* track = nullptr;  // the plan's, which outlives the road
    // Its joined file, and the demuxer that reads it; read by every tool as
    // the file `held` holds (MediaFile::read_as), whatever is put at its
    // name later.
    MediaFile file;
    platform::UniqueFd held;
    TrackLayout layout = TrackLayout::ts;
    // Its pieces' sizes as the records state them; empty where unknown.
    std::vector<std::uint64_t> piece_sizes;
    std::optional<media::MediaProbe> report;  // ffprobe's; none without it
    TrackRuns runs;                           // what the run check found
    // Packed audio: its pieces as its joining kept them, read once; none
    // for any other layout, or where they were not kept whole.
    std::optional<std::vector<PackedPiece>> pieces;
};

// How `track`, joined into `file`, holds its runs: fMP4 behind its init
// segment, packed audio, else MPEG-TS pieces as they came.
[[nodiscard]] TrackLayout layout_of(const StreamTrack& track, const MediaFile& file);

// The tracks of a stream joined, checked and gathered.
struct JoinedTracks {
    std::vector<JoinedTrack> tracks;
    // The longest length ffprobe reports of them; none without one.
    std::optional<double> duration;
};

// Joins the pieces of `tracks` (fetched whole into the job's work folder)
// into their track files (join_track_pieces; a track joined by an earlier
// run is kept, its bytes counted done), the join stage's progress set from
// what is on disk; then holds each track file, refuses one whose bytes are
// no known container, checks each with ffprobe where there is one (a
// track it cannot read, or that holds no stream, is removed and refused as
// Incomplete), and gathers each with its piece sizes `sizes` and its runs
// `runs` (moved from).
[[nodiscard]] Result<JoinedTracks, DownloadError> join_tracks(
    const JobRun& job, std::span<const StreamTrack> tracks,
    std::span<const std::vector<std::uint64_t>> sizes, std::vector<TrackRuns>& runs);

}  // namespace rurov::download
