#include "rurov/download/job.hpp"

namespace rurov::download {

Status<DownloadError> acquire_bandwidth(const JobContext& context, std::uint64_t n) {
    if (!context.limiter->acquire(n, context.token))
        return fail(DownloadError::stopped());
    return {};
}

Status<DownloadError> wait_or_stop(const JobContext& context, std::chrono::nanoseconds delay) {
    if (!context.clock->sleep_for(delay, context.token))
        return fail(DownloadError::stopped());
    return {};
}

void enter_processing(const JobContext& context) {
    if (context.on_processing)
        context.on_processing();
}

void with_store_retry(const JobContext& context, const core::SegmentRecord& record) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (context.repository->upsert_segment(context.task_id, record))
            return;
        context.clock->sleep_for(std::chrono::milliseconds(200) * (attempt + 1));
    }
}

}  // namespace rurov::download
