#include "track_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rurov::download {
namespace {

using Wide = unsigned __int128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr Wide kWideMax = ~Wide{0};

Wide wide_add(Wide a, Wide b) {
    return a > kWideMax - b ? kWideMax : a + b;
}

Wide wide_mul(Wide a, Wide b) {
    Wide product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kWideMax : product;
}

// A mean piece size as a fraction; `over` > 0.
struct Mean {
    Wide bytes = 0;
    Wide over = 1;

    // `count` pieces of this mean.
    [[nodiscard]] Wide times(std::uint64_t count) const { return wide_mul(count, bytes) / over; }
};

// A guess's weight is counted in 1/kWeightUnit pieces.
constexpr std::uint64_t kWeightUnit = 1U << 16;

// The guess's weight: kGuessWeight pieces while no piece is measured, and
// less by the square of the factor between the measured mean `bytes` /
// `counted` and the guessed one `guess` / `pieces`. A bit rate right within a
// few tens of percent smooths the first pieces; one ten times off weighs a
// twenty-fifth of a piece, so the measured pieces decide as soon as they land
// instead of after most of the track. Doubles suffice: the weight only shades
// the estimate.
std::uint64_t guess_weight(Wide bytes, std::uint64_t counted, std::uint64_t guess,
                           std::uint64_t pieces) {
    constexpr auto kFull = static_cast<double>(kGuessWeight * kWeightUnit);
    if (counted == 0)
        return kGuessWeight * kWeightUnit;
    const double measured = static_cast<double>(bytes) / static_cast<double>(counted);
    const double guessed = static_cast<double>(guess) / static_cast<double>(pieces);
    const double low = std::min(measured, guessed);
    const double high = std::max(measured, guessed);
    if (high == low)
        return kGuessWeight * kWeightUnit;
    const double factor = low / high;
    return static_cast<std::uint64_t>(std::lround(kFull * factor * factor));
}

}  // namespace

std::optional<std::uint64_t> estimate_track_size(const TrackCounts& track) {
    if (track.size)
        return track.size;
    const std::uint64_t pieces = track.pieces;
    const std::uint64_t done = std::min(track.pieces_done, pieces);
    // The counters are read one by one while the fetch moves them: each
    // part is kept within the whole it belongs to.
    const std::uint64_t in_flight = std::min(track.flight_pieces, pieces - done);
    const std::uint64_t sized = std::min(track.sized_pieces, in_flight);
    const std::uint64_t sized_bytes =
        sized > 0 ? std::min(track.sized_bytes, track.flight_bytes) : 0;
    const std::uint64_t sized_secs =
        sized > 0 ? std::min(track.sized_duration, track.flight_duration) : 0;
    // A piece in flight whose answer states its length counts at it (at no
    // less than what it holds), as a finished one counts at its bytes.
    const Wide sized_length = sized > 0 ? std::max(track.sized_length, sized_bytes) : 0;
    const std::uint64_t known = done + sized;
    const Wide known_bytes = wide_add(track.pieces_bytes, sized_length);
    const std::uint64_t known_secs = track.duration_done + sized_secs;
    Wide total = wide_add(track.init_bytes, known_bytes);
    if (known < pieces) {
        // (bytes + weight × guess / pieces) / (pieces counted + weight), or
        // bytes / pieces counted without a guess.
        const auto mean_of = [&](Wide bytes, std::uint64_t counted) {
            if (!track.guess)
                return Mean{bytes, counted};
            const std::uint64_t weight = guess_weight(bytes, counted, *track.guess, pieces);
            return Mean{wide_add(wide_mul(wide_mul(bytes, pieces), kWeightUnit),
                                 wide_mul(weight, *track.guess)),
                        wide_mul(wide_add(wide_mul(counted, kWeightUnit), weight), pieces)};
        };
        if (known == 0 && !track.guess)
            return std::nullopt;
        Mean mean = mean_of(known_bytes, known);
        // The pieces in flight of no stated length.
        const std::uint64_t flying = in_flight - sized;
        const std::uint64_t flight_bytes = track.flight_bytes - sized_bytes;
        const std::uint64_t flight_secs = track.flight_duration - sized_secs;
        // Pieces in flight that already hold more than the mean are bigger
        // than it: their bytes count as if they were finished pieces.
        if (flying > 0 && flight_bytes > mean.times(flying))
            mean = mean_of(wide_add(known_bytes, flight_bytes), known + flying);
        // The known pieces' bytes per stated second, times `secs`
        // (microseconds); 0 while durations are unknown.
        const auto by_rate = [&](std::uint64_t secs) -> Wide {
            if (!track.duration || known == 0 || known_secs == 0)
                return 0;
            return wide_mul(known_bytes, secs) / known_secs;
        };
        const std::uint64_t stated = track.duration.value_or(0);
        const std::uint64_t rest_secs =
            stated - std::min(stated, known_secs + std::min(flight_secs, stated));
        total = wide_add(total, std::max({mean.times(flying), Wide{flight_bytes},
                                          by_rate(std::min(flight_secs, stated))}));
        total = wide_add(total, std::max(mean.times(pieces - known - flying), by_rate(rest_secs)));
    }
    return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

std::optional<std::uint64_t> guess_track_bytes(std::uint64_t bit_rate,
                                               std::optional<double> duration_secs) {
    if (bit_rate == 0 || bit_rate > kMaxStreamBitRate || !duration_secs)
        return std::nullopt;
    const double bytes = static_cast<double>(bit_rate) / 8.0 * *duration_secs;
    // 2^63 bytes as a double: far beyond any stream.
    if (!(bytes >= 1.0 && bytes < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace rurov::download
