#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rurov::core {

// The stage a running job is in, as stored in `JobProgress::stage`.
enum class JobStage : std::uint8_t {
    download = 0,
    join = 1,
    convert = 2,
};

// The counters of one track of a stream download. A video track's pieces are
// many times the size of an audio track's, so a total estimated from the
// pieces of both together is wrong while one track runs ahead; each track's
// own pieces estimate its own size.
struct TrackProgress {
    // Media pieces planned, finished, and the bytes of the finished ones. The
    // init section counts apart: it is far smaller than a media piece.
    std::atomic<std::uint64_t> pieces{0};
    std::atomic<std::uint64_t> pieces_done{0};
    std::atomic<std::uint64_t> pieces_bytes{0};
    // 1 once the track's init section is finished, and its bytes.
    std::atomic<std::uint64_t> init_done{0};
    std::atomic<std::uint64_t> init_bytes{0};
    // The track's exact size when every piece has a byte range; all ones
    // otherwise.
    std::atomic<std::uint64_t> size{~std::uint64_t{0}};
    // Bit rate × duration as the manifest gives them: the size assumed until
    // a media piece is finished; all ones when unknown.
    std::atomic<std::uint64_t> guess{~std::uint64_t{0}};
    // Media pieces in flight that have bytes, and those bytes: the pieces
    // started hold at least as much.
    std::atomic<std::uint64_t> flight_pieces{0};
    std::atomic<std::uint64_t> flight_bytes{0};
    // Of them, those whose answers state their length: how many, those
    // lengths, the bytes they have so far, and their stated durations (see
    // the next counters).
    std::atomic<std::uint64_t> sized_pieces{0};
    std::atomic<std::uint64_t> sized_length{0};
    std::atomic<std::uint64_t> sized_bytes{0};
    std::atomic<std::uint64_t> sized_duration{0};
    // The media pieces' stated durations in microseconds: all of them (all
    // ones unless every piece states one), the finished ones, and those of
    // the pieces in flight counted above.
    std::atomic<std::uint64_t> duration{~std::uint64_t{0}};
    std::atomic<std::uint64_t> duration_done{0};
    std::atomic<std::uint64_t> flight_duration{0};
};

// The shared progress record of one running job. The job writes each field
// with one whole-value store, without a lock; the scheduler reads them on its
// ticks from another thread. The record outlives both (shared ownership or a
// job-scoped object), so neither side ever sees it destroyed under it.
struct JobProgress {
    std::atomic<std::uint8_t> stage{static_cast<std::uint8_t>(JobStage::download)};
    // Done and total of the current stage, in the stage's own unit (bytes while
    // downloading, microseconds of media time while FFmpeg runs).
    std::atomic<std::uint64_t> stage_done{0};
    std::atomic<std::uint64_t> stage_total{0};
    // Bytes downloaded so far; runners add to it atomically.
    std::atomic<std::uint64_t> bytes_done{0};
    // The expected total in bytes; all ones while no total is known.
    std::atomic<std::uint64_t> bytes_total{~std::uint64_t{0}};
    // Set when `bytes_total` is the source's own estimate rather than a size
    // it states (yt-dlp's estimated total).
    std::atomic<bool> total_guessed{false};
    // Parts (segments) finished and planned; 0 planned when the download is
    // not made of parts.
    std::atomic<std::uint64_t> parts_done{0};
    std::atomic<std::uint64_t> parts_total{0};
    // Bytes of the finished parts alone. `bytes_done` also holds the bytes of
    // parts still in flight, which would inflate a total estimated per part.
    std::atomic<std::uint64_t> parts_bytes{0};
    // What a stopped run leaves for the next one, when its runner knows it
    // (kUnknownBytes otherwise): the figure the task keeps at the stop.
    static constexpr std::uint64_t kUnknownBytes = ~std::uint64_t{0};
    std::atomic<std::uint64_t> kept_bytes{kUnknownBytes};
    // While the job waits to try again after a failure (the server is gone,
    // a connection broke) with nothing else being fetched: when the next try
    // is due, in wall-clock milliseconds since 1970; 0 while not waiting.
    std::atomic<std::int64_t> retry_at{0};
    // The tracks of a stream download, counted apart (see TrackProgress):
    // `track_count` of them, 0 when the job does not count by track.
    static constexpr std::size_t kCountedTracks = 2;
    std::array<TrackProgress, kCountedTracks> tracks;
    std::atomic<std::uint8_t> track_count{0};

    void set_stage(JobStage s) { stage.store(static_cast<std::uint8_t>(s)); }
    [[nodiscard]] JobStage current_stage() const { return static_cast<JobStage>(stage.load()); }
};

}  // namespace rurov::core
