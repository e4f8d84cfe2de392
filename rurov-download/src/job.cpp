/*
 * Small helpers that download runs share for throttling, retry waits, optional callbacks and
 * segment saves. A refused limiter or an interrupted sleep becomes the stopped error, so callers
 * end the same way wherever the stop lands.
 */
#include "rurov/download/job.hpp"

#include <algorithm>
#include <limits>

namespace rurov::download {

Status<DownloadError> acquire_bandwidth(const JobContext& context, std::uint64_t n) {
    if (!context.limiter->acquire(n, context.token))
        return fail(DownloadError::stopped());
    return {};
}

RetryWait::RetryWait(const JobContext& context, std::chrono::nanoseconds delay)
    : progress_(context.progress.get()) {
    if (progress_ == nullptr)
        return;
    // Rounded up, so 1.2 ms shows as 2; a negative delay counts as zero.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
                        std::max(delay, std::chrono::nanoseconds::zero()))
                        .count();
    // The limit is compared by subtraction before adding, because signed overflow is undefined.
    const std::int64_t now = context.clock->unix_millis();
    // At least 1: 0 says that nothing is waited for.
    progress_->retry_at.store(
        std::max<std::int64_t>(1, ms > std::numeric_limits<std::int64_t>::max() - now
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : now + ms));
}

RetryWait::~RetryWait() {
    if (progress_ != nullptr)
        progress_->retry_at.store(0);
}

Status<DownloadError> wait_or_stop(const JobContext& context, std::chrono::nanoseconds delay) {
    // Must stay a named local: a temporary would reset retry_at before the sleep begins.
    const RetryWait shown(context, delay);
    if (!context.clock->sleep_for(delay, context.token))
        return fail(DownloadError::stopped());
    return {};
}

void enter_processing(const JobContext& context) {
    if (context.on_processing)
        context.on_processing();
}

void log_line(const JobContext& context, std::string_view line) {
    if (context.on_log)
        context.on_log(line);
}

// Returns nothing: after three failed writes the record is dropped and the caller is not told.
void with_store_retry(const JobContext& context, const core::SegmentRecord& record) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (context.repository->upsert_segment(context.task_id, record))
            return;
        // Grows with each failure: 200 ms, then 400.
        context.clock->sleep_for(std::chrono::milliseconds(200) * (attempt + 1));
    }
}

}  // namespace rurov::download
