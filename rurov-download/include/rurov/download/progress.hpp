#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "rurov/base/json.hpp"
#include "rurov/core/job.hpp"

namespace rurov::download {

// 0 download, 1 join, 2 convert.
using ProgressStage = core::JobStage;

// The live progress of one running task.
struct TaskProgress {
    std::string id;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;  // known or estimated
    bool total_estimated = false;              // bytes_total is an estimate
    std::optional<double> speed;               // bytes per second
    std::optional<std::uint64_t> eta_secs;
    std::uint64_t parts_done = 0;
    std::uint64_t parts_total = 0;
    ProgressStage stage = ProgressStage::download;
    std::uint64_t stage_done = 0;
    std::uint64_t stage_total = 0;
    // While the job waits to try again after a failure: when the next try is
    // due (wall-clock milliseconds since 1970).
    std::optional<std::int64_t> retry_at;

    bool operator==(const TaskProgress&) const = default;
};

// One progress record from a job's counters and its smoothed speed. A total
// below the bytes done is none. Without a
// known total, a job that counts its tracks apart (a stream download) adds up
// one estimate per track (estimate_track_size: exact with byte ranges; else
// its finished pieces and the pieces in flight, those whose answers state
// their length at it, with the manifest's bit rate × duration weighed in and
// standing alone before the first piece, and the pieces' stated durations;
// no total while a track has neither a piece of known size nor a bit rate). Bytes done that no
// track counts (what pieces that failed kept while they wait for a retry, an init section in
// flight) belong to pieces still to come and count on top. The sum is an estimate while pieces
// remain and a track's size is not exact, and stays above done; once every piece is finished it is
// their sum and no estimate. A total the source itself only estimates
// (core::JobProgress::total_guessed) is marked as an estimate too. Other jobs estimate from the
// finished parts alone (their bytes × parts_total / parts_done, never below done, saturated; all
// bytes done stand in when no finished bytes are counted). The remaining time needs a total and a
// speed above 1 byte/s; it is 0 once done reaches the total.
[[nodiscard]] TaskProgress make_progress(std::string_view id, const core::JobProgress& progress,
                                         std::optional<double> speed);

// What the total estimate needs to know of one track of a stream download
// before its pieces are fetched.
struct TrackPlan {
    std::uint64_t media_pieces = 0;
    std::optional<std::uint64_t> size;   // exact: every piece has a byte range
    std::optional<std::uint64_t> guess;  // bit rate × duration from the manifest
    // The media pieces' stated durations added up, in microseconds, when
    // every piece states one.
    std::optional<std::uint64_t> duration;
};

// Starts counting the tracks of a stream download apart, from none finished.
// More tracks than core::JobProgress::kCountedTracks are not counted by track.
void begin_track_counts(core::JobProgress& progress, std::span<const TrackPlan> tracks);

// One finished piece of track `track`: its init section or a media piece,
// of the stated duration `micros` (0 when it states none).
void count_track_piece(core::JobProgress& progress, std::size_t track, bool init,
                       std::uint64_t bytes, std::uint64_t micros = 0);

// `bytes` more of a piece of track `track` in flight, which had `before`
// bytes and states the duration `micros`; its answer states the piece's
// whole `length` (0: none), which it counts at. Init sections are not
// counted. Every call for one answer gives the same `length`.
void count_track_flight(core::JobProgress& progress, std::size_t track, bool init,
                        std::uint64_t before, std::uint64_t bytes, std::uint64_t micros = 0,
                        std::uint64_t length = 0);
// A piece in flight that had `bytes`, of the stated `length` it was counted
// with, is no longer (finished or failed).
void end_track_flight(core::JobProgress& progress, std::size_t track, bool init,
                      std::uint64_t bytes, std::uint64_t micros = 0, std::uint64_t length = 0);

// The stage name used on the page: "download", "join" or "convert".
[[nodiscard]] std::string_view stage_name(ProgressStage stage);

// Writes `key` and the speed: a number, or null when absent or not finite.
void write_speed(json::Writer& out, std::string_view key, std::optional<double> speed);

// The page's form of a progress list: an array of objects with every key
// present (id, bytesDone, bytesTotal, totalEstimated, speed, etaSecs,
// partsDone, partsTotal, stage, stageDone, stageTotal, retryAt).
void write_progress(json::Writer& out, std::span<const TaskProgress> progress);

}  // namespace rurov::download
