#include <algorithm>
#include <cmath>
#include <limits>

#include "rurov/download/progress.hpp"
#include "track_estimate.hpp"

namespace rurov::download {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kUnknown - b ? kUnknown : a + b;
}

// bytes × times / over, exact, saturated.
std::uint64_t scaled(std::uint64_t bytes, std::uint64_t times, std::uint64_t over) {
    const unsigned __int128 quotient = static_cast<unsigned __int128>(bytes) * times / over;
    return quotient > kUnknown ? kUnknown : static_cast<std::uint64_t>(quotient);
}

// The finished parts' mean size times the parts planned. Only finished parts
// count: with many connections a good share of the bytes done belongs to
// parts in flight, and dividing those bytes by the finished parts alone
// overstated the total by that share. Counters that give no finished bytes
// fall back to all bytes done.
std::uint64_t estimate_total(std::uint64_t done, std::uint64_t finished_bytes,
                             std::uint64_t parts_done, std::uint64_t parts_total) {
    const std::uint64_t basis = finished_bytes > 0 ? finished_bytes : done;
    return std::max(scaled(basis, parts_total, parts_done), done);
}

// The size of one track, or none while nothing tells it.
std::optional<std::uint64_t> track_size(const core::TrackProgress& track) {
    const auto known = [](std::uint64_t v) {
        return v == kUnknown ? std::nullopt : std::optional(v);
    };
    // An init section still in flight is left out: it is a few hundred bytes.
    return estimate_track_size(TrackCounts{
        .pieces = track.pieces.load(),
        .pieces_done = track.pieces_done.load(),
        .pieces_bytes = track.pieces_bytes.load(),
        .init_bytes = track.init_done.load() > 0 ? track.init_bytes.load() : 0,
        .size = known(track.size.load()),
        .guess = known(track.guess.load()),
        .flight_pieces = track.flight_pieces.load(),
        .flight_bytes = track.flight_bytes.load(),
        .duration = known(track.duration.load()),
        .duration_done = track.duration_done.load(),
        .flight_duration = track.flight_duration.load(),
        .sized_pieces = track.sized_pieces.load(),
        .sized_length = track.sized_length.load(),
        .sized_bytes = track.sized_bytes.load(),
        .sized_duration = track.sized_duration.load(),
    });
}

// The tracks' sizes added up, and the bytes their counts hold.
struct TracksSize {
    std::uint64_t size = 0;
    std::uint64_t counted = 0;
    bool exact = true;  // every track's size is known, not estimated
};

// None while one of the tracks has no size.
std::optional<TracksSize> tracks_size(const core::JobProgress& progress, std::size_t count) {
    TracksSize sum;
    for (std::size_t t = 0; t < count; ++t) {
        const core::TrackProgress& track = progress.tracks[t];
        const auto size = track_size(track);
        if (!size)
            return std::nullopt;
        sum.size = saturating_add(sum.size, *size);
        sum.exact = sum.exact && track.size.load() != kUnknown;
        sum.counted = saturating_add(
            sum.counted,
            saturating_add(saturating_add(track.pieces_bytes.load(), track.flight_bytes.load()),
                           track.init_done.load() > 0 ? track.init_bytes.load() : 0));
    }
    return sum;
}

std::optional<std::uint64_t> remaining_secs(std::optional<std::uint64_t> total, std::uint64_t done,
                                            std::optional<double> speed) {
    if (!total)
        return std::nullopt;
    if (*total <= done)
        return 0;
    // A NaN speed fails this test too.
    if (!speed || !(*speed > 1.0))
        return std::nullopt;
    const double secs = std::ceil(static_cast<double>(*total - done) / *speed);
    if (!(secs >= 0.0))
        return 0;
    // 2^64 as a double; anything at or above it saturates.
    if (secs >= 18446744073709551616.0)
        return kUnknown;
    return static_cast<std::uint64_t>(secs);
}

}  // namespace

TaskProgress make_progress(std::string_view id, const core::JobProgress& progress,
                           std::optional<double> speed) {
    TaskProgress out;
    out.bytes_done = progress.bytes_done.load();
    // The source marks its estimate before it stores one and unmarks it
    // after it stores an exact total: a total unmarked on both sides of its
    // reading is exact.
    const bool guessed_before = progress.total_guessed.load();
    const std::uint64_t total = progress.bytes_total.load();
    const bool guessed = guessed_before || progress.total_guessed.load();
    out.parts_done = progress.parts_done.load();
    out.parts_total = progress.parts_total.load();
    const std::uint64_t finished_bytes = progress.parts_bytes.load();
    out.stage_done = progress.stage_done.load();
    out.stage_total = progress.stage_total.load();
    const std::uint8_t stage = progress.stage.load();

    const std::size_t counted = progress.track_count.load();
    if (total != kUnknown) {
        // A total below what is done is no total: it would show a share
        // past 100 %.
        if (total >= out.bytes_done) {
            out.bytes_total = total;
            out.total_estimated = guessed;
        }
    } else if (counted > 0 && counted <= core::JobProgress::kCountedTracks) {
        if (const auto size = tracks_size(progress, counted)) {
            const bool remaining = out.parts_done < out.parts_total;
            // Bytes done beyond what the tracks count lie in pieces still to
            // come, beside the share of them each track's estimate gives.
            const std::uint64_t uncounted =
                remaining && !size->exact && out.bytes_done > size->counted
                    ? out.bytes_done - size->counted
                    : 0;
            // Pieces that remain hold at least a byte more than is done.
            const std::uint64_t floor =
                remaining ? saturating_add(out.bytes_done, 1) : out.bytes_done;
            out.bytes_total = std::max(saturating_add(size->size, uncounted), floor);
            out.total_estimated = remaining && !size->exact;
        }
    } else if (out.parts_done > 0 && out.parts_total > 0) {
        out.bytes_total =
            estimate_total(out.bytes_done, finished_bytes, out.parts_done, out.parts_total);
        out.total_estimated = true;
    }
    out.speed = speed;
    out.eta_secs = remaining_secs(out.bytes_total, out.bytes_done, speed);
    out.stage = stage == 1   ? ProgressStage::join
                : stage == 2 ? ProgressStage::convert
                             : ProgressStage::download;
    if (const std::int64_t retry_at = progress.retry_at.load(); retry_at != 0)
        out.retry_at = retry_at;
    out.id = std::string(id);
    return out;
}

void begin_track_counts(core::JobProgress& progress, std::span<const TrackPlan> tracks) {
    // Readers see no track until all of them are set.
    progress.track_count.store(0);
    if (tracks.size() > core::JobProgress::kCountedTracks)
        return;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        core::TrackProgress& counts = progress.tracks[t];
        counts.pieces.store(tracks[t].media_pieces);
        counts.pieces_done.store(0);
        counts.pieces_bytes.store(0);
        counts.init_done.store(0);
        counts.init_bytes.store(0);
        counts.size.store(tracks[t].size.value_or(kUnknown));
        counts.guess.store(tracks[t].guess.value_or(kUnknown));
        counts.flight_pieces.store(0);
        counts.flight_bytes.store(0);
        counts.duration.store(tracks[t].duration.value_or(kUnknown));
        counts.duration_done.store(0);
        counts.flight_duration.store(0);
        counts.sized_pieces.store(0);
        counts.sized_length.store(0);
        counts.sized_bytes.store(0);
        counts.sized_duration.store(0);
    }
    progress.track_count.store(static_cast<std::uint8_t>(tracks.size()));
}

void count_track_piece(core::JobProgress& progress, std::size_t track, bool init,
                       std::uint64_t bytes, std::uint64_t micros) {
    if (track >= progress.track_count.load())
        return;
    core::TrackProgress& counts = progress.tracks[track];
    if (init) {
        counts.init_bytes.store(bytes);
        counts.init_done.store(1);
    } else {
        counts.pieces_bytes.fetch_add(bytes);
        counts.duration_done.fetch_add(micros);
        counts.pieces_done.fetch_add(1);
    }
}

namespace {

// `counter` less `amount`, never below 0. Only the fetch's one thread
// changes the counters; readers see each value whole.
void take_off(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    counter.fetch_sub(std::min(amount, counter.load()));
}

}  // namespace

void count_track_flight(core::JobProgress& progress, std::size_t track, bool init,
                        std::uint64_t before, std::uint64_t bytes, std::uint64_t micros,
                        std::uint64_t length) {
    if (init || bytes == 0 || track >= progress.track_count.load())
        return;
    core::TrackProgress& counts = progress.tracks[track];
    if (before == 0 && length > 0) {
        counts.sized_duration.fetch_add(micros);
        counts.sized_length.fetch_add(length);
        counts.sized_pieces.fetch_add(1);
    }
    if (length > 0)
        counts.sized_bytes.fetch_add(bytes);
    counts.flight_bytes.fetch_add(bytes);
    if (before == 0) {
        counts.flight_duration.fetch_add(micros);
        counts.flight_pieces.fetch_add(1);
    }
}

void end_track_flight(core::JobProgress& progress, std::size_t track, bool init,
                      std::uint64_t bytes, std::uint64_t micros, std::uint64_t length) {
    if (init || bytes == 0 || track >= progress.track_count.load())
        return;
    core::TrackProgress& counts = progress.tracks[track];
    take_off(counts.flight_bytes, bytes);
    if (length > 0)
        take_off(counts.sized_bytes, bytes);
    if (counts.flight_pieces.load() > 0) {
        take_off(counts.flight_duration, micros);
        counts.flight_pieces.fetch_sub(1);
        if (length > 0 && counts.sized_pieces.load() > 0) {
            take_off(counts.sized_duration, micros);
            take_off(counts.sized_length, length);
            counts.sized_pieces.fetch_sub(1);
        }
    }
}

std::string_view stage_name(ProgressStage stage) {
    switch (stage) {
        case ProgressStage::join:
            return "join";
        case ProgressStage::convert:
            return "convert";
        case ProgressStage::download:
            break;
    }
    return "download";
}

void write_speed(json::Writer& out, std::string_view key, std::optional<double> speed) {
    out.key(key);
    if (speed && std::isfinite(*speed)) {
        out.f64(*speed);
    } else {
        out.null();
    }
}

void write_progress(json::Writer& out, std::span<const TaskProgress> progress) {
    out.begin_array();
    for (const TaskProgress& p : progress) {
        out.begin_object();
        out.key("id").string(p.id);
        out.key("bytesDone").u64(p.bytes_done);
        out.key("bytesTotal").optional_u64(p.bytes_total);
        out.key("totalEstimated").boolean(p.total_estimated);
        write_speed(out, "speed", p.speed);
        out.key("etaSecs").optional_u64(p.eta_secs);
        out.key("partsDone").u64(p.parts_done);
        out.key("partsTotal").u64(p.parts_total);
        out.key("stage").string(stage_name(p.stage));
        out.key("stageDone").u64(p.stage_done);
        out.key("stageTotal").u64(p.stage_total);
        out.key("retryAt");
        if (p.retry_at) {
            out.i64(*p.retry_at);
        } else {
            out.null();
        }
        out.end_object();
    }
    out.end_array();
}

}  // namespace rurov::download
