#include <cmath>
#include <limits>

#include "rurov/download/progress.hpp"

namespace rurov::download {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The finished parts' mean size times the parts planned. Only finished parts
// count: with many connections a good share of the bytes done belongs to
// parts in flight, and dividing those bytes by the finished parts alone
// overstated the total by that share. Counters that give no finished bytes
// fall back to all bytes done.
std::uint64_t estimate_total(std::uint64_t done, std::uint64_t finished_bytes,
                             std::uint64_t parts_done, std::uint64_t parts_total) {
    const std::uint64_t basis = finished_bytes > 0 ? finished_bytes : done;
    const unsigned __int128 product = static_cast<unsigned __int128>(basis) * parts_total;
    const unsigned __int128 quotient = product / parts_done;
    const std::uint64_t estimate =
        quotient > kUnknown ? kUnknown : static_cast<std::uint64_t>(quotient);
    return estimate < done ? done : estimate;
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
    const std::uint64_t total = progress.bytes_total.load();
    out.parts_done = progress.parts_done.load();
    out.parts_total = progress.parts_total.load();
    const std::uint64_t finished_bytes = progress.parts_bytes.load();
    out.stage_done = progress.stage_done.load();
    out.stage_total = progress.stage_total.load();
    const std::uint8_t stage = progress.stage.load();

    if (total != kUnknown) {
        out.bytes_total = total;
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
