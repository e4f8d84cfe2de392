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
    // The media pieces' stated durations in microseconds (HLS EXTINF):
    // all of them, when every piece states one; the finished ones; the ones
    // in flight.
    std::optional<std::uint64_t> duration;
    std::uint64_t duration_done = 0;
    std::uint64_t flight_duration = 0;
    // Of the pieces in flight, those whose answers state their length (a
    // Content-Length, or the range's): how many, the lengths stated, the
    // bytes they have so far and their stated durations.
    std::uint64_t sized_pieces = 0;
    std::uint64_t sized_length = 0;
    std::uint64_t sized_bytes = 0;
    std::uint64_t sized_duration = 0;
};

// How many finished pieces a manifest's bit rate weighs as while it agrees
// with them: the first pieces move the estimate from it by steps, not in one
// jump. A rate that disagrees weighs less (see estimate_track_size).
inline constexpr std::uint64_t kGuessWeight = 4;

// The track's size: exact when known or when every media piece is finished;
// otherwise the bytes of the pieces whose size is known (the finished ones,
// and those in flight whose answers state their length, at that length)
// plus the other pieces at a mean piece size. The mean is that of the pieces
// of known size, with the bit rate × duration standing in for kGuessWeight
// more pieces of its own mean, divided by the square of the factor between
// that mean and the measured one (before the first piece the guess is the
// whole estimate; ten times off, it weighs 0.04 pieces). When the pieces
// state their durations, the other pieces also count at no less than the
// known pieces' bytes per second times their own duration, so short pieces
// done (an advert) do not stand for long ones to come. The pieces in flight
// of no stated length weigh in too: they count at no less than the bytes
// they hold, and when those bytes pass the mean, they join the known pieces
// in it. None while the track has neither a piece of known size nor a bit
// rate. Saturates at 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> estimate_track_size(const TrackCounts& track);

// The fastest bit rate taken as a stream's, in bits per second: twice what
// uncompressed 8K video at 60 frames a second carries (48 Gbit/s), and far
// beyond any link a download runs on. A manifest that states more states no
// rate: its guess would be terabytes or exabytes, a size no stream has.
inline constexpr std::uint64_t kMaxStreamBitRate = 100'000'000'000;

// A track's guessed size in bytes from the manifest's bit rate (bits per
// second) and its duration: none when either is unknown or 0, when the rate
// passes kMaxStreamBitRate, or when the product is out of range.
[[nodiscard]] std::optional<std::uint64_t> guess_track_bytes(std::uint64_t bit_rate,
                                                             std::optional<double> duration_secs);

}  // namespace rurov::download
