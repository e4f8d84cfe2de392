#include "rurov/download/http_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "rurov/base/http.hpp"
#include "rurov/download/runner_paths.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

std::optional<std::uint64_t> part_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// One range of the segmented download and the state of its worker. Only the
// download's thread touches it.
struct Range {
    SegmentRecord record;  // the worker's own copy; the one it stores
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length = 0;
    std::uint32_t failures = 0;  // failed attempts in a row without progress
    std::uint64_t done_at_attempt_start = 0;

    // The attempt in flight.
    std::unique_ptr<http::Transfer> transfer;
    UniqueFd file;
    std::uint64_t offset = 0;  // where the attempt's body goes
    std::uint64_t unsaved = 0;  // written since the record was last stored
    std::vector<char> pending;  // received, not yet written; follows bytes_done
    std::optional<DownloadError> verdict;  // a failure found inside a callback
    bool filled = false;  // the range is complete and the rest of the body was refused

    std::optional<Clock::Instant> resume_at;  // backing off until then
};

// The workers of one download_http call, driven together on one curl multi
// handle: at most `connections` ranges have an attempt or a back-off going.
class RangeRun {
public:
    RangeRun(const JobContext& context, const HttpSource& source,
             const std::filesystem::path& part_file, FileOps& files, std::vector<SegmentRecord> records)
        : context_(context), source_(source), part_file_(part_file), files_(files) {
        ranges_.reserve(records.size());
        for (auto& record : records) {
            Range r;
            r.start = record.range_start.value_or(0);
            r.end = record.range_end.value_or(0);
            r.length = r.end >= r.start ? r.end - r.start + 1 : 0;
            r.record = std::move(record);
            ranges_.push_back(std::move(r));
        }
    }

    ~RangeRun() {
        for (auto& r : ranges_) {
            if (r.transfer && multi_) curl_multi_remove_handle(multi_.get(), r.transfer->handle());
        }
    }

    RangeRun(const RangeRun&) = delete;
    RangeRun& operator=(const RangeRun&) = delete;

    // Runs every range to its end; the failures in the order the workers
    // finished.
    std::vector<DownloadError> run() {
        multi_.reset(curl_multi_init());
        if (!multi_) {
            return {DownloadError::other("cannot create an HTTP transfer")};
        }
        // One connection per range: multiplexing them over one HTTP/2
        // connection would share one connection's throughput.
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        CURLM* multi = multi_.get();
        std::stop_callback wake(context_.token, [multi] { curl_multi_wakeup(multi); });

        const std::size_t connections = std::max<std::size_t>(1, context_.connections);
        std::size_t next = 0;
        while (true) {
            while (busy_ < connections && next < ranges_.size()) {
                ++busy_;
                begin(ranges_[next++]);
            }
            if (busy_ == 0 && next >= ranges_.size()) break;

            drive();
            resume_backed_off();
            wait();
        }
        return std::move(failures_);
    }

private:
    // The top of a worker's loop.
    void begin(Range& r) {
        if (context_.token.stop_requested()) return finish(r, DownloadError::stopped());
        if (r.record.bytes_done >= r.length) {
            r.record.done = true;
            with_store_retry(context_, r.record);
            return finish(r, std::nullopt);
        }
        r.done_at_attempt_start = r.record.bytes_done;
        start_attempt(r);
    }

    void start_attempt(Range& r) {
        r.offset = r.start + r.record.bytes_done;
        r.unsaved = 0;
        r.pending.reserve(kReceiveBufferBytes);
        r.verdict.reset();
        r.filled = false;

        http::Request request = build_plan_request(context_, source_.url, source_.headers);
        add_range_header(request, r.offset, r.end);
        request.on_head = [this, &r](const http::Response& head) { return on_head(r, head); };
        request.on_body = [this, &r](std::string_view piece) { return on_body(r, piece); };

        http::EasyHandle easy;
        if (!spare_.empty()) {
            easy = std::move(spare_.back());
            spare_.pop_back();
        }
        r.transfer = std::make_unique<http::Transfer>(context_.http_client, std::move(request),
                                                      context_.token, std::move(easy));
        if (auto started = r.transfer->start(); !started) {
            const DownloadError error = download_error_from_transport(started.error());
            release_attempt(r);
            return end_attempt(r, error);
        }
        curl_easy_setopt(r.transfer->handle(), CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferBytes));
        curl_multi_add_handle(multi_.get(), r.transfer->handle());
    }

    bool on_head(Range& r, const http::Response& head) {
        const std::uint16_t status = head.status;
        if (status == 206) {
            if (!content_range_starts_at(head.header("content-range"), r.offset)) {
                r.verdict = DownloadError::no_range_support();
                return false;
            }
        } else if (status == 200) {
            // The whole resource: usable only as the one range that covers
            // it, from its first byte.
            if (r.offset != 0 || source_.size_bytes != r.end + 1) {
                r.verdict = DownloadError::no_range_support();
                return false;
            }
        } else if (status >= 200 && status < 300) {
            // Any other success carries no range either; its body starts at
            // byte 0, so it fits only where nothing precedes it.
            if (r.offset != 0) {
                r.verdict = DownloadError::no_range_support();
                return false;
            }
        } else {
            r.verdict = status == 403 || status == 410 ? DownloadError::link_expired(status)
                                                       : DownloadError::http_status(status);
            return false;
        }
        r.file.reset(::open(part_file_.c_str(), O_WRONLY | O_CLOEXEC));
        if (!r.file) {
            r.verdict = download_error_from_io(last_error());
            return false;
        }
        return true;
    }

    bool on_body(Range& r, std::string_view piece) {
        const std::uint64_t received = r.record.bytes_done + r.pending.size();
        const std::uint64_t room = r.length - std::min(r.length, received);
        const std::uint64_t take = std::min<std::uint64_t>(room, piece.size());
        if (take > 0) {
            if (!acquire_bandwidth(context_, take)) {
                r.verdict = DownloadError::stopped();
                return false;
            }
            r.pending.insert(r.pending.end(), piece.data(), piece.data() + take);
            context_.progress->bytes_done.fetch_add(take);
            if (r.pending.size() >= kReceiveBufferBytes || take == room) {
                if (auto written = write_pending(r); !written) {
                    r.verdict = std::move(written.error());
                    return false;
                }
            }
        }
        if (take < piece.size()) {
            // Bytes past the range's end are not ours.
            r.filled = true;
            return false;
        }
        return true;
    }

    // Writes what the range has gathered and counts it as done; stores the
    // record once a checkpoint's worth has been written since the last time.
    Status<DownloadError> write_pending(Range& r) {
        if (r.pending.empty() || !r.file) return {};
        if (auto written = write_all_at(files_, r.file.get(), r.pending, r.start + r.record.bytes_done);
            !written) {
            return fail(download_error_from_io(written.error()));
        }
        r.record.bytes_done += r.pending.size();
        r.unsaved += r.pending.size();
        r.pending.clear();
        // pwrite has handed the bytes to the kernel: they are in the file for
        // every later reader, also after this process dies.
        if (r.unsaved >= kCheckpointBytes) {
            with_store_retry(context_, r.record);
            r.unsaved = 0;
        }
        return {};
    }

    // Feeds curl and settles every attempt that ended.
    void drive() {
        int running = 0;
        const CURLMcode code = curl_multi_perform(multi_.get(), &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Range* r = owner_of(message->easy_handle);
            if (!r) continue;
            settle(*r, message->data.result);
        }
        if (code != CURLM_OK || context_.token.stop_requested()) {
            // The transfers still going end here; each sees the stop (or
            // the broken multi handle) as its failure.
            for (auto& r : ranges_) {
                if (r.transfer) settle(r, code != CURLM_OK ? CURLE_FAILED_INIT : CURLE_ABORTED_BY_CALLBACK);
            }
        }
    }

    Range* owner_of(CURL* easy) {
        for (auto& r : ranges_) {
            if (r.transfer && r.transfer->handle() == easy) return &r;
        }
        return nullptr;
    }

    void settle(Range& r, CURLcode code) {
        curl_multi_remove_handle(multi_.get(), r.transfer->handle());
        if (r.transfer->finish(code) == http::Transfer::Next::again) {
            curl_multi_add_handle(multi_.get(), r.transfer->handle());
            return;
        }
        auto result = r.transfer->take_result();
        std::optional<DownloadError> error;
        // Whatever ended the attempt, what it received goes to the file
        // before the record can be stored; a failing write is the verdict.
        if (auto written = write_pending(r); !written && !r.verdict) r.verdict = std::move(written.error());
        if (r.verdict) {
            error = std::move(r.verdict);
        } else if (!result) {
            if (!r.filled) {
                error = result.error().kind == http::ErrorKind::cancelled
                            ? DownloadError::stopped()
                            : download_error_from_transport(result.error());
            }
        } else if (r.record.bytes_done < r.length) {
            error = DownloadError::network("соединение оборвалось");
        }
        release_attempt(r);
        end_attempt(r, std::move(error));
    }

    // Drops the attempt's response and file handle; keeps the curl handle
    // (and with it nothing of the connection, which the multi handle keeps).
    void release_attempt(Range& r) {
        // Unwritten bytes are only left here after a failed write; they are
        // fetched again.
        if (r.pending.size() > 0) {
            context_.progress->bytes_done.fetch_sub(std::min<std::uint64_t>(
                r.pending.size(), context_.progress->bytes_done.load()));
            r.pending.clear();
        }
        if (r.transfer) {
            if (auto easy = r.transfer->release_handle()) spare_.push_back(std::move(easy));
            r.transfer.reset();
        }
        r.file.reset();
    }

    void end_attempt(Range& r, std::optional<DownloadError> error) {
        if (!error) return begin(r);
        if (is_piece_retryable(*error) && r.failures + 1 < kMaxTries) {
            with_store_retry(context_, r.record);
            r.failures = r.record.bytes_done > r.done_at_attempt_start ? 0 : r.failures + 1;
            r.resume_at = context_.clock->now() + backoff_delay(context_.retry_base, r.failures);
            return;
        }
        with_store_retry(context_, r.record);
        finish(r, std::move(error));
    }

    void finish(Range& r, std::optional<DownloadError> error) {
        (void)r;
        --busy_;
        if (error) failures_.push_back(std::move(*error));
    }

    void resume_backed_off() {
        for (auto& r : ranges_) {
            if (!r.resume_at) continue;
            if (context_.token.stop_requested()) {
                r.resume_at.reset();
                finish(r, DownloadError::stopped());
            } else if (context_.clock->now() >= *r.resume_at) {
                r.resume_at.reset();
                begin(r);
            }
        }
    }

    // Waits for network activity, the next back-off to end, or a stop.
    void wait() {
        bool transfers = false;
        std::optional<Clock::Instant> earliest;
        for (const auto& r : ranges_) {
            if (r.transfer) transfers = true;
            if (r.resume_at && (!earliest || *r.resume_at < *earliest)) earliest = r.resume_at;
        }
        if (context_.token.stop_requested()) return;
        if (transfers) {
            int timeout_ms = 1000;
            if (earliest) {
                const auto left = *earliest - context_.clock->now();
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout_ms = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
            }
            curl_multi_poll(multi_.get(), nullptr, 0, timeout_ms, nullptr);
        } else if (earliest) {
            // Only back-offs are left: sleep on the job's clock (a stop ends
            // it; the next pass sees the token).
            (void)context_.clock->sleep_for(*earliest - context_.clock->now(), context_.token);
        }
    }

    const JobContext& context_;
    const HttpSource& source_;
    const std::filesystem::path& part_file_;
    FileOps& files_;
    http::MultiHandle multi_;
    std::vector<Range> ranges_;
    std::vector<http::EasyHandle> spare_;
    std::size_t busy_ = 0;  // workers started and not finished
    std::vector<DownloadError> failures_;
};

}  // namespace

std::vector<SegmentRecord> plan_ranges(std::uint64_t total, std::size_t connections,
                                       const std::string& url) {
    const std::uint64_t limit = std::max<std::size_t>(1, connections);
    std::uint64_t count = total >> 20;
    if (count == 0) count = 1;
    count = std::min(count, limit);
    const std::uint64_t chunk = total / count + (total % count != 0 ? 1 : 0);

    std::vector<SegmentRecord> records;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t first = k * chunk;
        const std::uint64_t stop = std::min(total, (k + 1) * chunk);
        if (first >= stop) continue;
        SegmentRecord r;
        r.idx = static_cast<std::uint32_t>(records.size());
        r.url = url;
        r.range_start = first;
        r.range_end = stop - 1;
        records.push_back(std::move(r));
    }
    return records;
}

bool can_reuse_ranges(std::span<const SegmentRecord> records, std::uint64_t total,
                      std::optional<std::uint64_t> part_size) {
    if (records.empty() || part_size != total) return false;
    for (const auto& r : records) {
        if (!r.range_start || !r.range_end) return false;
    }
    return *records.front().range_start == 0 && *records.back().range_end == total - 1;
}

bool content_range_starts_at(std::optional<std::string_view> value, std::uint64_t offset) {
    if (!value) return false;
    const std::string_view v = *value;
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
    }
    if (v.size() < 6 || !v.starts_with("bytes ")) return false;
    std::string_view first = v.substr(6);
    first = first.substr(0, first.find('-'));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    if (first.starts_with('+')) first.remove_prefix(1);
    if (first.empty()) return false;
    std::uint64_t n = 0;
    for (const char c : first) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        n = n * 10 + digit;
    }
    return n == offset;
}

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t attempt) {
    const std::chrono::nanoseconds cap = kMaxBackoff;
    const std::int64_t factor = std::int64_t{1} << std::min<std::uint32_t>(attempt, 5);
    const std::int64_t count = base.count();
    if (count > 0 && count > cap.count() / factor) return cap;
    return std::min(cap, std::chrono::nanoseconds(count * factor));
}

Status<DownloadError> backoff_sleep(const JobContext& context, std::uint32_t attempt) {
    return wait_or_stop(context, backoff_delay(context.retry_base, attempt));
}

Status<DownloadError> download_http(const std::filesystem::path& part_file, std::uint64_t total,
                                    const JobContext& context, const HttpSource& source,
                                    FileOps& files) {
    auto saved = context.repository->segments(context.task_id);
    if (!saved) return fail(DownloadError::database(std::move(saved.error())));

    std::vector<SegmentRecord> records;
    if (can_reuse_ranges(*saved, total, part_file_size(part_file))) {
        records = std::move(*saved);
    } else {
        records = plan_ranges(total, context.connections, source.url.href());
        if (auto stored = context.repository->replace_segments(context.task_id, records); !stored) {
            return fail(DownloadError::database(std::move(stored.error())));
        }
        UniqueFd file(::open(part_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) return fail(download_error_from_io(last_error()));
        if (auto sized = files.set_length(file.get(), total); !sized) {
            return fail(download_error_from_io(sized.error()));
        }
    }

    std::uint64_t done = 0;
    for (const auto& r : records) done += r.bytes_done;
    context.progress->bytes_total.store(total);
    context.progress->bytes_done.store(done);

    std::erase_if(records, [](const SegmentRecord& r) { return r.done; });
    std::vector<DownloadError> failures;
    {
        RangeRun run(context, source, part_file, files, std::move(records));
        failures = run.run();
    }
    if (auto decisive = decisive_error(failures)) return fail(std::move(*decisive));
    if (!failures.empty()) return fail(std::move(failures.front()));

    const auto size = part_file_size(part_file);
    if (!size) return fail(download_error_from_io(last_error()));
    if (*size != total) {
        return fail(DownloadError::incomplete("размер " + std::to_string(*size) + " вместо " +
                                              std::to_string(total) + " байт"));
    }
    return {};
}

}  // namespace rurov::download
