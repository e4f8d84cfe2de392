#pragma once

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

// One progress record from a job's counters and its smoothed speed. Without a
// known total, the total is estimated from the finished parts alone
// (their bytes × parts_total / parts_done, never below done, saturated; all
// bytes done stand in when no finished bytes are counted). The
// remaining time needs a total and a speed above 1 byte/s; it is 0 once done
// reaches the total.
[[nodiscard]] TaskProgress make_progress(std::string_view id, const core::JobProgress& progress,
                                         std::optional<double> speed);

// The stage name used on the page: "download", "join" or "convert".
[[nodiscard]] std::string_view stage_name(ProgressStage stage);

// Writes `key` and the speed: a number, or null when absent or not finite.
void write_speed(json::Writer& out, std::string_view key, std::optional<double> speed);

// The page's form of a progress list: an array of objects with every key
// present (id, bytesDone, bytesTotal, totalEstimated, speed, etaSecs,
// partsDone, partsTotal, stage, stageDone, stageTotal, retryAt).
void write_progress(json::Writer& out, std::span<const TaskProgress> progress);

}  // namespace rurov::download
