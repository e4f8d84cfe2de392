#pragma once

// A stream of runs (each starting at an HLS EXT-X-DISCONTINUITY, a change
// of head, or a jump of the timestamps) laid end to end on one clock:
// each run starts where the one before it ended, its picture and its sound
// moved by one amount, and its sound cut to its picture's span.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "run_laying.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/listed_files.hpp"
#include "stream.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {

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

// The folder in the work folder that `seconds` of sound in `shape` are made
// in, after the room they take is found free (none: no sound, or a length
// not known): raw samples take far more room than the stream did, refused
// at once where they cannot fit, before FFmpeg fills the disk. Every road
// that makes sound takes its folder here.
[[nodiscard]] Result<ToolOutputs, DownloadError> sound_folder(
    const JobRun& job, std::optional<media::AudioShape> shape, std::optional<double> seconds);

// One joined track as the road after the join reads it, gathered once.
struct JoinedTrack {
    const StreamTrack* track = nullptr;  // the plan's, which outlives the road
    MediaFile file;                      // its joined file, and the demuxer that reads it
    TrackLayout layout = TrackLayout::ts;
    // Its pieces' sizes as the records state them; empty where unknown.
    std::vector<std::uint64_t> piece_sizes;
    std::optional<media::MediaProbe> report;  // ffprobe's; none without it
    TrackRuns runs;                           // what the run check found
};

// How `track`, joined into `file`, holds its runs: fMP4 behind its init
// segment, packed audio, else MPEG-TS pieces as they came.
[[nodiscard]] TrackLayout layout_of(const StreamTrack& track, const MediaFile& file);

// What the output is made of where the runs are laid end to end.
struct LaidRuns {
    // The conversion's input: FFmpeg's list of the picture's runs (format
    // "concat"), each from its first frame for as long as its picture
    // lasts; for sound alone, the track itself, whose sound the made one
    // stands in for.
    MediaFile input;
    // What the list and the sound hold, for the conversion to choose each
    // stream's coding: the picture stream first, then the sound's.
    media::MediaProbe probe;
    // Each run's sound cut to its picture, end to end; none without sound.
    std::optional<media::MadeSound> sound;
    // The folder the list and the sound were made in, which the conversion
    // reads them from.
    ToolOutputs outputs;
    // Where the list's picture starts, seconds after the sound: runs of
    // sound alone come before its first frame.
    double picture_from = 0;
    // What the list names, recorded for the tools that read it.
    media::ListedFiles listed = {};
};

// The runs of the stream whose joined tracks are `joined` (the picture's
// track first, then the sound rendition's when there is one) laid end to
// end, as plan_laying decides from what is read here: each track's runs
// found in its file by their pieces' sizes (packed audio by the pieces its
// joining kept, packed_pieces_path, with their timestamps; fMP4 behind its
// init segment), the picture's runs probed once for where each run's
// picture starts and ends, and a rendition's sound (or the picture's
// track's, where a run of it has no picture) once for where each run's
// sound lies. The picture's runs are listed for FFmpeg's concat demuxer,
// and the sound made in pieces cut to them (make_sound), in a folder made
// for it in the work folder, after the room its sound takes is found free.
// Where the runs are not laid, why (plan_laying's decline): the stream
// takes the road of one clock.
// The tools read the tracks by the descriptors their files are held at
// (MediaFile::read_as), which the caller keeps open until the output is
// made; the list and the sound made here are held by the laying's outputs.
[[nodiscard]] Result<std::variant<LaidRuns, LayingDecline>, DownloadError> lay_runs(
    const JobRun& job, std::span<const JoinedTrack> joined, const std::filesystem::path& target);

}  // namespace rurov::download
