#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/job.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/rate_limiter.hpp"
#include "rurov/download/task.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::download {

// What every runner of one job reads: built once when the job starts, owned
// by the job and lent read-only to every run and retry. Later settings changes
// reach a running job only through the shared rate limiter.
struct JobContext {
    std::string task_id;
    std::string user_agent{http::kUserAgent};
    // The unit of the job's retry delays and of the runners' back-off.
    std::chrono::nanoseconds retry_base{std::chrono::seconds(1)};
    http::Client http_client;  // the manager's download client
    bool allow_local = false;  // requests may reach local and internal addresses
    std::shared_ptr<RateLimiter> limiter;
    std::shared_ptr<core::TaskRepository> repository;
    // Fires when the job is paused, canceled or removed; every wait of a
    // runner races against it and ends with DownloadError::stopped().
    std::stop_token token;
    std::shared_ptr<core::JobProgress> progress;  // advanced by the runners
    std::size_t connections = 1;                  // ranges or pieces fetched at once, at least 1
    std::uint32_t max_concurrent = 1;             // the limit on running jobs when the job started
    std::shared_ptr<Clock> clock;                 // for every wait and time reading of the job
    // A connection that receives less than kLowSpeedBytesPerSecond over this
    // long (while not held back by the speed limit) is dropped as stalled.
    std::chrono::nanoseconds low_speed_time{std::chrono::seconds(60)};
    // The longest a playlist, manifest or key fetch of a download may take.
    std::chrono::milliseconds text_fetch_limit{std::chrono::seconds(20)};
    // The job's own step into post-processing (enter_processing); empty when
    // nobody follows the job's status.
    std::function<void()> on_processing = {};
    // The job's log (log_line): one line at a time, from the job's thread;
    // empty when nobody keeps it.
    std::function<void(std::string_view)> on_log = {};
};

// Pays for `n` received bytes before they are written: waits on the shared
// rate limiter, raced against the job's token (Stopped when it fires).
[[nodiscard]] Status<DownloadError> acquire_bandwidth(const JobContext& context, std::uint64_t n);

// Waits `delay` on the job's clock, raced against its token; Stopped when the
// token fires first. Every caller waits to try again after a failure, so the
// wait is shown in the job's progress (RetryWait).
[[nodiscard]] Status<DownloadError> wait_or_stop(const JobContext& context,
                                                 std::chrono::nanoseconds delay);

// Shows in the job's progress, for its own lifetime, that the job waits
// `delay` from now to try again (JobProgress::retry_at); clears it when it
// ends. Only the job's thread makes one, one at a time.
class RetryWait {
  public:
    RetryWait(const JobContext& context, std::chrono::nanoseconds delay);
    ~RetryWait();
    RetryWait(const RetryWait&) = delete;
    RetryWait& operator=(const RetryWait&) = delete;

  private:
    core::JobProgress* progress_;
};

// Tells the job that the download is complete and joining, converting or
// placing begins: the job stores and announces "processing". Called by the
// runner on the job's thread; a job reports the step once however often it is
// called.
void enter_processing(const JobContext& context);

// Writes `line` to the job's log: what a person looking into a download
// would want to know and its result does not say (a road it could not
// take, and why). On the job's thread.
void log_line(const JobContext& context, std::string_view line);

// Stores one resumable segment record of the job's task, trying up to three
// times 200, 400 and 600 ms apart. Never fails: a record that could not be
// stored is stored again at the caller's next checkpoint. The pauses do not
// watch the token, so a job whose store keeps failing notices a stop up to
// 1.2 s late.
void with_store_retry(const JobContext& context, const core::SegmentRecord& record);

// Runs one DownloadPlan to a finished file. The manager calls it for every
// run of a job, on the job's thread; implementations watch `context.token`
// in every wait and then return DownloadError::stopped(). They call
// enter_processing when the download moves on to joining, converting or
// placing, advance `context.progress`, and keep partial files when they fail
// or are stopped. Returns the path of the placed file.
class PlanRunner {
  public:
    virtual ~PlanRunner() = default;
    [[nodiscard]] virtual Result<std::filesystem::path, DownloadError> run_plan(
        const JobContext& context, const core::Task& task, const core::DownloadPlan& plan,
        const media::ToolPaths& tools) = 0;
};

// Analyses a task's link again and plans its stored selection: the job calls
// it for a task without a plan and when a link expired. Called on the job's
// thread.
class LinkReresolver {
  public:
    virtual ~LinkReresolver() = default;
    [[nodiscard]] virtual Result<core::DownloadPlan, DownloadError> reresolve(
        const core::Task& task) = 0;
};

}  // namespace rurov::download
