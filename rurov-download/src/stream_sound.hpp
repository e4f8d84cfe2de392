#pragma once

// The runs of a stream (HLS EXT-X-DISCONTINUITY) as the stream job checks
// and converts them: each run told from the head of its first piece, and
// the sound of runs of different rates or channels made run by run.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "stream.hpp"

namespace rurov::download {

// What the check learnt of one track's runs.
struct TrackRuns {
    // The shape the output's sound is made in where the runs' sound differs
    // in rate or channels: that of the most pieces. None where every run
    // agrees (the sound is copied as it comes) or none could be read.
    std::optional<media::AudioShape> shape;
    // The first media segment of each stretch of runs that share a shape,
    // ascending, from 0: where the sound is made apart. A run whose shape
    // could not be read goes with the stretch before it. Packed audio's are
    // found again by its frames instead (none where its track file told its
    // shapes).
    std::vector<std::size_t> stretches;
    // The first media segment of every run, ascending, from 0, where the
    // track has more than one run (whether or not their sound differs);
    // empty otherwise.
    std::vector<std::size_t> runs = {};
    bool operator==(const TrackRuns&) const = default;
};

// Checks the runs of track `t`, each told from its first piece: read from
// the piece's own bytes (read_run_head), and once for each kind of head met
// by ffprobe, or FFmpeg's own listing where ffprobe is missing, which know
// the rate a run decodes to (HE-AAC states half of it); a run whose head
// cannot be read is asked of the tool alone. A track whose video or sound
// changes codec from one run to the next is refused. `sizes` are the
// track's piece sizes as the records state them (empty when unknown), by
// which a piece whose file is gone is found in the joining or track file.
// Tracks with an init segment or without runs are not checked. Where no
// run could be told (packed audio joined by an earlier run, its pieces gone
// and its tags taken out), the track file's frames tell the shapes.
[[nodiscard]] Result<TrackRuns, DownloadError> check_runs(const JobRun& run, std::size_t t,
                                                          const StreamTrack& track,
                                                          std::span<const std::uint64_t> sizes);

// `shape` as the output `target` can hold it: 48 kHz for WebM (Opus's
// only rate).
[[nodiscard]] media::AudioShape shape_for(media::AudioShape shape,
                                          const std::filesystem::path& target);

// Makes the sound of `job` into its output, at most 64 spans to an FFmpeg
// (each span is a reader of the file it holds open), the sound of each
// later group written beside the output (its name + ".part") and appended
// to it. FFmpeg's failure is ffmpeg_error's.
[[nodiscard]] Status<DownloadError> make_sound(const JobRun& run, const media::SoundJob& job,
                                               std::optional<double> duration);

// The sound of the joined track `file` (track `t`), whose runs `runs`
// found to differ, made stretch by stretch (media::SoundJob) into
// "track{t}.pcm" in the work folder, in `runs.shape` (as shape_for gives
// it for `target`), for the conversion or merge to encode once. A stretch starts
// where its first piece starts in `file` (`sizes`), or, for packed audio,
// where its frames' headers change. None where the stretches cannot be
// found in the file: the caller converts the track as one. `report` is
// ffprobe's report of `file` when there is one: the sound starts where the
// file's first audio stream starts. FFmpeg's failure is ffmpeg_error's.
[[nodiscard]] Result<std::optional<media::MadeSound>, DownloadError> make_run_sound(
    const JobRun& run, std::size_t t, const MediaFile& file, const TrackRuns& runs,
    std::span<const std::uint64_t> sizes, const std::filesystem::path& target,
    std::optional<double> duration, const media::MediaProbe* report);

}  // namespace rurov::download
