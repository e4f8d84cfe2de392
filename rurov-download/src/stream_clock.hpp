#pragma once

// A stream of runs (HLS EXT-X-DISCONTINUITY) laid end to end on one clock:
// each run starts where the one before it ended, its picture and its sound
// moved by one amount, and its sound cut to its picture's span.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"
#include "stream.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {

// What the output is made of where the runs are laid end to end.
struct LaidRuns {
    // FFmpeg's list of the picture's runs (format "concat"), each from its
    // first frame for as long as its picture lasts.
    MediaFile picture;
    // What the list and the sound hold, for the conversion to choose each
    // stream's coding: the picture stream first, then the sound's.
    media::MediaProbe probe;
    // Each run's sound cut to its picture, end to end; none without sound.
    std::optional<media::MadeSound> sound;
    // The folder the list and the sound were made in, which the conversion
    // reads them from.
    ToolOutputs outputs;
};

// The runs of the stream whose joined tracks are `files` (the picture's
// track first, then the sound rendition's when there is one) laid end to
// end: the picture's runs are found in its track by their pieces' sizes
// and probed once for where each run's picture starts and ends, and each
// run's sound (the rendition's run of the same place among the
// discontinuities, where the sound comes apart) is made on its own, cut to
// its run's picture. Written into a folder made for it in the work folder,
// after the room its sound takes is found free.
// None where the runs cannot be told so (a single run, packed audio, an
// init segment, no ffprobe, a run without a picture, a rendition whose
// runs do not match the picture's): the stream takes the road of one
// clock.
[[nodiscard]] Result<std::optional<LaidRuns>, DownloadError> lay_runs(
    const JobRun& run, std::span<const StreamTrack> tracks, std::span<const MediaFile> files,
    std::span<const TrackRuns> runs, std::span<const std::vector<std::uint64_t>> sizes,
    std::span<const std::optional<media::MediaProbe>> reports, const std::filesystem::path& target);

}  // namespace rurov::download
