#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "rurov/base/http.hpp"
#include "rurov/download/http_download.hpp"
#include "rurov/download/runner_paths.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// One GET of the whole resource from byte 0 into a truncated part file; the
// count written, or the attempt's failure.
Result<std::uint64_t, DownloadError> fetch_whole(const std::filesystem::path& part_file,
                                                 const JobContext& context, const HttpSource& source,
                                                 FileOps& files) {
    core::JobProgress& progress = *context.progress;
    // A planned size of 0 is a size nobody knew (the ranged download is not
    // tried for it either); taken at its word it would fail every download.
    const std::optional<std::uint64_t> planned =
        source.size_bytes && *source.size_bytes != 0 ? source.size_bytes : std::nullopt;
    progress.bytes_done.store(0);

    UniqueFd file;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> stated;
    std::optional<DownloadError> verdict;

    http::Request request = build_plan_request(context, source.url, source.headers);
    request.on_head = [&](const http::Response& head) {
        if (head.status < 200 || head.status > 299) {
            verdict = head.status == 403 || head.status == 410 ? DownloadError::link_expired(head.status)
                                                               : DownloadError::http_status(head.status);
            return false;
        }
        stated = head.content_length();
        const std::optional<std::uint64_t> expected = stated ? stated : planned;
        progress.bytes_total.store(expected.value_or(~std::uint64_t{0}));
        file.reset(::open(part_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) {
            verdict = download_error_from_io({errno, std::system_category()});
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (!acquire_bandwidth(context, piece.size())) {
            verdict = DownloadError::stopped();
            return false;
        }
        if (auto w = write_all_at(files, file.get(), piece, written); !w) {
            verdict = download_error_from_io(w.error());
            return false;
        }
        written += piece.size();
        progress.bytes_done.fetch_add(piece.size());
        return true;
    };

    auto response = context.http_client.perform(std::move(request), context.token);
    if (verdict) return fail(std::move(*verdict));
    if (!response) {
        if (response.error().kind == http::ErrorKind::cancelled) return fail(DownloadError::stopped());
        return fail(download_error_from_transport(response.error()));
    }
    if (!file) {
        // A head without a body callback never came (cannot happen for a
        // 2xx answer, which always opens the file); an empty file then.
        file.reset(::open(part_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) return fail(download_error_from_io({errno, std::system_category()}));
    }

    const std::optional<std::uint64_t> expected = planned ? planned : stated;
    if (expected && written != *expected) {
        return fail(DownloadError::incomplete("получено " + std::to_string(written) + " из " +
                                              std::to_string(*expected) + " байт"));
    }
    return written;
}

}  // namespace

Status<DownloadError> download_single(const std::filesystem::path& part_file,
                                      const JobContext& context, const HttpSource& source,
                                      FileOps& files) {
    SegmentRecord record;
    record.idx = 0;
    record.url = source.url.href();
    if (auto stored = context.repository->replace_segments(context.task_id, {record}); !stored) {
        return fail(DownloadError::database(std::move(stored.error())));
    }

    for (std::uint32_t attempt = 0;; ) {
        auto fetched = fetch_whole(part_file, context, source, files);
        if (fetched) {
            record.bytes_done = *fetched;
            record.done = true;
            with_store_retry(context, record);
            return {};
        }
        if (!is_piece_retryable(fetched.error()) || attempt + 1 >= kMaxTries) {
            return fail(std::move(fetched.error()));
        }
        ++attempt;
        if (auto waited = backoff_sleep(context, attempt); !waited) return waited;
    }
}

}  // namespace rurov::download
