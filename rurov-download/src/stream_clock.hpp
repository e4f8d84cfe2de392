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
#include "run_verdict.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/listed_files.hpp"
#include "rurov/media/media_head.hpp"
#include "stream.hpp"
#include "stream_join.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {

// The sound the laying asks ffprobe to list once the picture's runs are
// listed (LayingFacts::picture).
struct SoundListing {
    // The sound rendition's, listed whole; each run the listing finds no
    // sound in is then asked alone (unheard_runs).
    bool rendition = false;
    // Runs of sound alone in the picture's own track, each asked alone.
    std::vector<std::size_t> alone;
    bool operator==(const SoundListing&) const = default;
};

// What of the sound of `facts`, its picture listed, is to be listed: a
// rendition's beside a picture (never packed audio, which its pieces'
// stamps place); in the picture's own track, only its runs that show no
// picture. Nothing where the picture was not listed, or the sound has no
// known rate and channels or was not found in its file.
[[nodiscard]] SoundListing sound_listing(const LayingFacts& facts);

// The runs a listing of a rendition's sound found no sound in, ascending.
[[nodiscard]] std::vector<std::size_t> unheard_runs(
    std::span<const std::optional<media::RunSound>> listed);

// `picture` (the listing of a track's picture, run by run) without the
// frames it names in the runs whose own head, of `heads` (one a run, in
// order), names sound and no picture: such a run is sound alone, though
// the tools, reading the file on, keep the picture stream the heads before
// it named and take what the run carries on that stream for frames (its
// sound where a start code seems to begin one). Nothing is dropped where
// the heads were not read, one a run. Pure.
[[nodiscard]] media::PictureRuns frames_where_heads_name_picture(
    media::PictureRuns picture, std::span<const std::optional<media::RunHead>> heads);

// Packed audio's pieces, run by run, each with its stamp in seconds on the
// picture's clock: in the wrap of the 33-bit clock nearest the stamp before
// it, the first nearest where `picture`'s first run is first shown (0
// without one). Pure.
[[nodiscard]] std::vector<std::vector<StampedPiece>> stamped_pieces(
    std::span<const std::vector<PackedPiece>> runs,
    const std::optional<media::PictureRuns>& picture);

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
    // Each run's sound cut to its picture, end to end, held; none without
    // sound.
    std::optional<HeldSound> sound;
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
// joining kept, with their timestamps; fMP4 behind its init segment); where
// the plan waits on them, the picture's runs listed once by ffprobe for
// where each run's picture starts and ends, the sound sound_listing names
// for where each run's sound lies, and packed audio's stamps placed
// (stamped_pieces). The laying is then carried out: the picture's runs
// listed for FFmpeg's concat demuxer, and the sound made in pieces cut to
// them (make_sound), in a folder made for it in the work folder, after the
// room its sound takes is found free. Where the runs are not laid, why
// (plan_laying's decline): the stream takes the road of one clock.
// The tools read the tracks by the descriptors their files are held at
// (MediaFile::read_as), which the caller keeps open until the output is
// made; the list and the sound made here are held by the laying's outputs.
// What the runs say the saved file holds, laid or not, goes to `expected`
// where it is known (run_figures).
[[nodiscard]] Result<std::variant<LaidRuns, LayingDecline>, DownloadError> lay_runs(
    const JobRun& job, std::span<const JoinedTrack> joined, const std::filesystem::path& target,
    std::optional<RunFigures>* expected = nullptr);

}  // namespace rurov::download
