#include "track_estimate.hpp"

#include <algorithm>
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

}  // namespace

std::optional<std::uint64_t> estimate_track_size(const TrackCounts& track) {
    if (track.size)
        return track.size;
    const std::uint64_t pieces = track.pieces;
    const std::uint64_t done = std::min(track.pieces_done, pieces);
    Wide total = wide_add(track.init_bytes, track.pieces_bytes);
    if (done < pieces) {
        // (bytes + weight × guess / pieces) / (pieces counted + weight), or
        // bytes / pieces counted without a guess.
        const auto mean_of = [&](Wide bytes, std::uint64_t counted) {
            if (!track.guess)
                return Mean{bytes, counted};
            return Mean{wide_add(wide_mul(bytes, pieces), wide_mul(kGuessWeight, *track.guess)),
                        wide_mul(counted + kGuessWeight, pieces)};
        };
        if (done == 0 && !track.guess)
            return std::nullopt;
        Mean mean = mean_of(track.pieces_bytes, done);
        const std::uint64_t flying = std::min(track.flight_pieces, pieces - done);
        // Pieces in flight that already hold more than the mean are bigger
        // than it: their bytes count as if they were finished pieces.
        if (flying > 0 && track.flight_bytes > mean.times(flying))
            mean = mean_of(wide_add(track.pieces_bytes, track.flight_bytes), done + flying);
        total = wide_add(total, std::max<Wide>(mean.times(flying), track.flight_bytes));
        total = wide_add(total, mean.times(pieces - done - flying));
    }
    return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

}  // namespace rurov::download
