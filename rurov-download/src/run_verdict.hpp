#pragma once

// Whether a saved stream of runs holds what its runs say: its length and
// its picture's frames, run by run, measured against the runs' own before
// the file is handed over. A stream saved otherwise is a wrong file, which
// the task must never call complete. Pure but for probe_saved_runs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/run_clock.hpp"
#include "rurov/media/saved_picture.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {

struct Laying;

// What a stream's runs say the file saved of them holds.
struct RunFigures {
    // One run with a picture, in the order they are saved.
    struct Run {
        double picture = 0;  // seconds its own frames last
        // Where its first frame is shown in the saved file, seconds after
        // the file's picture starts (where the runs are laid end to end);
        // none where the runs keep the stream's one clock.
        std::optional<double> at;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    // The saved file's length, seconds; none where a run's is not known.
    std::optional<double> seconds;
    // The stream's runs, those without a picture too: each may be a frame
    // off.
    std::size_t count = 0;
    // Laid end to end: how long the runs last as their pieces' own clocks
    // say, jumps between them left out (LayingTrack::seconds), whatever the
    // picture's listing made of them; none where not known, or on one
    // clock (which keeps the jumps).
    std::optional<double> own;
    bool operator==(const RunFigures&) const = default;
};

// What the runs of a stream whose picture's track was listed as `picture`
// say its file holds: laid end to end as `laying` lays them, its runs
// lasting `own` seconds on their pieces' own clocks, or, without a laying,
// on the stream's one clock. None where that is not known: the picture not
// listed, no run with a frame, sound alone.
[[nodiscard]] std::optional<RunFigures> run_figures(
    const std::optional<media::PictureRuns>& picture, const Laying* laying,
    std::optional<double> own);

// How the saved file measured as `saved` disagrees with `expected`, the
// first way found, as the user reads it ("Собранный файл не совпадает с
// потоком: длина 24.0 с вместо 13.0 с"); none where it agrees within a
// frame a run. Its length is held to the laying's and to the runs' own
// alike, so a laying misled by the listing is refused, sound alone too. `with_picture`: the output
// keeps the picture (not sound alone).
[[nodiscard]] std::optional<std::string> run_verdict(const RunFigures& expected,
                                                     const media::SavedPicture& saved,
                                                     bool with_picture);

// Measures the file the tools made of a stream whose runs say `expected`
// (none: nothing is known to measure it by), written through `made`, once
// (one ffprobe listing of its picture's packets), and fails with what
// disagrees (DownloadError::other: the same file is made again from the
// same pieces, which are kept for the user to try again). Without
// ffprobe, or where it cannot read the file, nothing is measured. Stopped
// as the job is.
[[nodiscard]] Status<DownloadError> check_saved_runs(const JobRun& job,
                                                     const platform::UniqueFd& made,
                                                     const RunFigures* expected);

}  // namespace rurov::download
