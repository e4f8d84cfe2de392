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
#include "stream.hpp"
#include "stream_join.hpp"
#include "work_folder.hpp"

namespace rurov::download {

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
