#pragma once

// The size of one track of a stream download, estimated while its pieces
// come. A pure function of the counts, so the rule can be read and tested
// apart from the counters the transfers keep.

#include <cstdint>
#include <optional>

namespace rurov::download {

// What is known of one track at one moment.
struct TrackCounts {
    std::uint64_t pieces = 0;            // media pieces planned
    std::uint64_t pieces_done = 0;       // media pieces finished
    std::uint64_t pieces_bytes = 0;      // the bytes of the finished ones
    std::uint64_t init_bytes = 0;        // a finished init section's bytes; 0 while none is
    std::optional<std::uint64_t> size;   // exact, when every piece has a byte range
    std::optional<std::uint64_t> guess;  // bit rate × duration from the manifest
    std::uint64_t flight_pieces = 0;     // media pieces in flight that have bytes
    std::uint64_t flight_bytes = 0;      // the bytes they have so far
};

// How many finished pieces the manifest's bit rate weighs as: the first
// pieces move the estimate from it by steps, not in one jump.
inline constexpr std::uint64_t kGuessWeight = 4;

// The track's size: exact when known or when every media piece is finished;
// otherwise the finished bytes plus the pieces still to finish at a mean
// piece size. The mean is that of the finished pieces, with the bit rate ×
// duration standing in for kGuessWeight more pieces of its own mean (before
// the first piece it is the whole estimate). The pieces in flight weigh in
// too: they count at no less than the bytes they hold, and when those bytes
// pass the mean, they join the finished pieces in it. None while the track
// has neither a finished piece nor a bit rate. Saturates at 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> estimate_track_size(const TrackCounts& track);

}  // namespace rurov::download
