#include "rurov/download/stream_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "rurov/download/runner_paths.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::download {
namespace {

using Instant = Clock::Instant;
using platform::UniqueFd;

// Each connection's receive buffer: the most one body callback delivers.
constexpr long kReceiveBuffer = 256 * 1024;
// Plaintext scratch for one decrypted slice (a slice plus one held-back block).
constexpr std::size_t kDecryptSlice = 64 * 1024;
// A connection paused for the speed limit is woken at least this often, so
// the transport's read time-out never sees it idle for long; a debt longer
// than that is paid off in several pauses.
constexpr std::chrono::seconds kLongestPause{10};
// The loop looks at its timers (back-off, pauses) at least this often.
constexpr std::chrono::milliseconds kLongestPoll{200};
constexpr std::chrono::seconds kLongestBackoff{30};
constexpr std::uint32_t kMaxPieceFetches = 6;
constexpr std::uint32_t kTrackStride = 1'000'000;

DownloadError io_error(int err) {
    return download_error_from_io(std::error_code(err, std::system_category()));
}

DownloadError io_error(const std::error_code& ec) { return download_error_from_io(ec); }

// Takes `n` bytes back off the job's byte counter, never below 0.
void take_back(core::JobProgress& progress, std::uint64_t n) {
    if (n == 0) return;
    auto current = progress.bytes_done.load();
    while (!progress.bytes_done.compare_exchange_weak(current, current > n ? current - n : 0)) {
    }
}

// Writes all of `data`, continuing after short writes and EINTR.
bool write_all(int fd, const char* data, std::size_t size, int& err) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) {
            err = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The status of a piece or key answer as an error; none for 2xx.
std::optional<DownloadError> status_error(std::uint16_t status) {
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 403 || status == 410) return DownloadError::link_expired(status);
    return DownloadError::http_status(status);
}

// retry_base × 2^attempt, at most 30 s; an overflow counts as longer.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t attempt) {
    const std::chrono::nanoseconds cap = kLongestBackoff;
    if (base <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    if (attempt >= 63) return cap;
    const auto factor = std::int64_t{1} << attempt;
    if (base.count() > cap.count() / factor) return cap;
    return std::min(cap, base * factor);
}

std::string piece_path_tmp(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp.string();
}

// Drives the fetches of one run on one curl multi handle on the calling
// thread: at most `limit` pieces in flight, started in queue order, each
// retried on its own; the key requests of AES-128 pieces go one at a time
// through the run's key cache. Every wait (responses, bodies, speed-limit
// pauses, back-off, key requests) ends at once when the job's token fires.
class FetchLoop {
public:
    using Outcome = Result<std::uint64_t, DownloadError>;
    using OnDone = std::function<void(std::size_t index, Outcome outcome)>;

    FetchLoop(const JobContext& context, KeyCache& keys, std::uint32_t max_fetches, bool record_pieces)
        : context_(context), keys_(keys), max_fetches_(max_fetches), record_pieces_(record_pieces) {}

    // Runs pieces[queue[0]], pieces[queue[1]], ...; `on_done` gets every
    // piece's final outcome in finishing order. Returns once all have ended.
    void run(std::span<const StreamPiece> pieces, std::span<const std::size_t> queue,
             std::span<const SegmentRecord> records, std::size_t limit, const OnDone& on_done);

private:
    struct Slot;

    // One fetch of one piece.
    struct Attempt {
        std::filesystem::path tmp;
        std::optional<std::uint64_t> expected;  // the byte range's length
        UniqueFd file;
        std::uint64_t received = 0;  // body bytes taken
        std::uint64_t counted = 0;   // of them, added to the job's counter
        std::uint64_t written = 0;   // bytes in the file (plaintext)
        std::unique_ptr<detail::Aes128CbcDecryptor> decryptor;
        std::string mark_window;  // the last written bytes of an init piece
        bool marked = false;      // a DRM mark was written
        bool head_seen = false;
        bool complete = false;  // the byte range is in; the rest is not read
        std::optional<DownloadError> error;  // raised by a callback
        std::unique_ptr<http::Transfer> transfer;
        bool pause_wanted = false;
        bool paused = false;
        bool ever_paused = false;
        Instant resume_at{};
    };

    enum class Phase { Key, Http, Backoff, Finished };

    struct Slot {
        std::size_t index = 0;
        std::uint32_t fetches = 0;
        Phase phase = Phase::Http;
        Instant wake_at{};
        std::unique_ptr<Attempt> attempt;
    };

    struct KeyFetch {
        Slot* requester = nullptr;
        std::string url;
        std::string body;
        std::optional<DownloadError> error;
        std::unique_ptr<http::Transfer> transfer;
    };

    const StreamPiece& piece(const Slot& slot) const { return pieces_[slot.index]; }

    void begin_attempt(Slot& slot);
    void start_http(Slot& slot);
    void pump_keys();
    void start_key_fetch(Slot& slot);
    void finish_key_fetch(Result<http::Response, http::Error> result);
    bool on_head(Slot& slot, const http::Response& head);
    bool on_body(Slot& slot, std::string_view data);
    bool store(Slot& slot, const std::uint8_t* data, std::size_t size);
    Outcome complete_attempt(Slot& slot, Result<http::Response, http::Error> result);
    void end_attempt(Slot& slot, Outcome outcome);
    void on_transfer_done(CURL* easy, CURLcode code);
    void detach(http::Transfer& transfer, bool reusable);
    void apply_pauses(Instant now);
    void wake_backoffs(Instant now);
    void stop_all(std::span<const std::size_t> queue, std::size_t next);
    long poll_timeout_ms(Instant now) const;
    std::size_t active() const;

    const JobContext& context_;
    KeyCache& keys_;
    std::uint32_t max_fetches_;
    bool record_pieces_;

    std::span<const StreamPiece> pieces_;
    std::span<const SegmentRecord> records_;
    const OnDone* on_done_ = nullptr;

    http::MultiHandle multi_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<Slot*> key_waiters_;
    std::unique_ptr<KeyFetch> key_fetch_;
    std::unordered_map<CURL*, std::variant<Slot*, KeyFetch*>> owners_;
    std::vector<http::EasyHandle> idle_handles_;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kDecryptSlice + 32);
};

std::size_t FetchLoop::active() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += s->phase != Phase::Finished;
    return n;
}

void FetchLoop::run(std::span<const StreamPiece> pieces, std::span<const std::size_t> queue,
                    std::span<const SegmentRecord> records, std::size_t limit, const OnDone& on_done) {
    pieces_ = pieces;
    records_ = records;
    on_done_ = &on_done;
    limit = std::max<std::size_t>(limit, 1);
    if (queue.empty()) return;

    multi_.reset(curl_multi_init());
    if (!multi_) {
        for (auto index : queue) on_done(index, fail(DownloadError::other("cannot create a transfer set")));
        return;
    }
    CURLM* multi = multi_.get();
    std::stop_callback wake(context_.token, [multi] { curl_multi_wakeup(multi); });

    std::size_t next = 0;
    for (;;) {
        if (context_.token.stop_requested()) {
            stop_all(queue, next);
            break;
        }
        while (active() < limit && next < queue.size()) {
            auto slot = std::make_unique<Slot>();
            slot->index = queue[next++];
            Slot& s = *slot;
            slots_.push_back(std::move(slot));
            begin_attempt(s);
        }
        std::erase_if(slots_, [](const auto& s) { return s->phase == Phase::Finished; });
        if (slots_.empty()) {
            if (next >= queue.size()) break;
            continue;
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        std::vector<std::pair<CURL*, CURLcode>> finished;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
        }
        for (auto [easy, code] : finished) on_transfer_done(easy, code);

        const Instant now = context_.clock->now();
        apply_pauses(now);
        wake_backoffs(now);
        pump_keys();
        if (std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->phase == Phase::Finished; })) {
            continue;  // free slots: start the next pieces at once
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(poll_timeout_ms(now)), nullptr);
    }

    // Nothing may stay in the multi handle when it goes.
    if (key_fetch_ && key_fetch_->transfer) detach(*key_fetch_->transfer, false);
    key_fetch_.reset();
    for (auto& s : slots_) {
        if (s->attempt && s->attempt->transfer) detach(*s->attempt->transfer, false);
    }
    slots_.clear();
    key_waiters_.clear();
    owners_.clear();
    idle_handles_.clear();
    multi_.reset();
}

long FetchLoop::poll_timeout_ms(Instant now) const {
    std::chrono::nanoseconds wait = kLongestPoll;
    for (const auto& s : slots_) {
        if (s->phase == Phase::Backoff) wait = std::min(wait, s->wake_at - now);
        if (s->phase == Phase::Http && s->attempt && s->attempt->paused) {
            wait = std::min(wait, s->attempt->resume_at - now);
        }
    }
    if (wait <= std::chrono::nanoseconds::zero()) return 0;
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void FetchLoop::begin_attempt(Slot& slot) {
    ++slot.fetches;
    slot.attempt = std::make_unique<Attempt>();
    const StreamSegment& segment = *piece(slot).segment;
    if (segment.key && !keys_.contains(segment.key->url)) {
        slot.phase = Phase::Key;
        key_waiters_.push_back(&slot);
        pump_keys();
        return;
    }
    start_http(slot);
}

void FetchLoop::start_http(Slot& slot) {
    slot.phase = Phase::Http;
    const StreamPiece& p = piece(slot);
    const StreamSegment& segment = *p.segment;
    Attempt& a = *slot.attempt;
    a.tmp = piece_path_tmp(p.path);

    auto url = check_plan_url(segment.url);
    if (!url) return end_attempt(slot, fail(std::move(url.error())));
    if (auto allowed = providers::check_url_not_local(context_.allow_local, *url); !allowed) {
        return end_attempt(slot, fail(download_error_from(std::move(allowed.error()))));
    }
    if (segment.key) {
        const auto key = keys_.find(segment.key->url);
        a.decryptor = std::make_unique<detail::Aes128CbcDecryptor>(key->second, segment.key->iv);
    }

    http::Request request = build_plan_request(context_, *url, p.track->headers);
    if (const auto& range = segment.byte_range) {
        a.expected = range->length;
        add_range_header(request, range->offset,
                         range->length == 0 ? range->offset : range->offset + range->length - 1);
    }
    request.on_head = [this, &slot](const http::Response& head) { return on_head(slot, head); };
    request.on_body = [this, &slot](std::string_view data) { return on_body(slot, data); };

    http::EasyHandle easy;
    if (!idle_handles_.empty()) {
        easy = std::move(idle_handles_.back());
        idle_handles_.pop_back();
    }
    a.transfer = std::make_unique<http::Transfer>(context_.http_client, std::move(request),
                                                  context_.token, std::move(easy));
    if (auto started = a.transfer->start(); !started) {
        a.transfer.reset();
        return end_attempt(slot, fail(download_error_from_transport(started.error())));
    }
    curl_easy_setopt(a.transfer->handle(), CURLOPT_BUFFERSIZE, kReceiveBuffer);
    owners_[a.transfer->handle()] = &slot;
    curl_multi_add_handle(multi_.get(), a.transfer->handle());
}

bool FetchLoop::on_head(Slot& slot, const http::Response& head) {
    Attempt& a = *slot.attempt;
    a.head_seen = true;
    const auto& range = piece(slot).segment->byte_range;
    if (head.status == 200 && range && range->offset != 0) {
        a.error = DownloadError::incomplete("сервер не поддерживает загрузку частей файла (Range)");
        return false;
    }
    if (auto bad = status_error(head.status)) {
        a.error = std::move(*bad);
        return false;
    }
    const int fd = ::open(a.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        a.error = io_error(errno);
        return false;
    }
    a.file.reset(fd);
    return true;
}

// Writes plaintext to the piece's temporary file; an init piece's bytes are
// also searched for DRM marks, across the seams of the writes.
bool FetchLoop::store(Slot& slot, const std::uint8_t* data, std::size_t size) {
    Attempt& a = *slot.attempt;
    if (size == 0) return true;
    int err = 0;
    if (!write_all(a.file.get(), reinterpret_cast<const char*>(data), size, err)) {
        a.error = io_error(err);
        return false;
    }
    a.written += size;
    if (piece(slot).is_init && !a.marked) {
        a.mark_window.append(reinterpret_cast<const char*>(data), size);
        a.marked = has_drm_marks(a.mark_window);
        if (a.mark_window.size() > 3) a.mark_window.erase(0, a.mark_window.size() - 3);
    }
    return true;
}

bool FetchLoop::on_body(Slot& slot, std::string_view data) {
    Attempt& a = *slot.attempt;
    if (!a.file) return false;
    std::size_t n = data.size();
    if (a.expected) {
        const std::uint64_t left = *a.expected > a.received ? *a.expected - a.received : 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        if (n == 0) {
            a.complete = true;
            return false;
        }
    }

    // The bytes are taken now and paid for by pausing this connection until
    // the shared limiter's debt is repaid; the other connections go on.
    if (const auto wait = context_.limiter->reserve(n); wait > std::chrono::nanoseconds::zero()) {
        const Instant until = context_.clock->now() + std::min<std::chrono::nanoseconds>(wait, kLongestPause);
        a.resume_at = std::max(a.resume_at, until);
        a.pause_wanted = true;
    }

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (a.decryptor) {
        for (std::size_t at = 0; at < n; at += kDecryptSlice) {
            const std::size_t len = std::min(kDecryptSlice, n - at);
            const std::size_t out = a.decryptor->update({bytes + at, len}, scratch_.data());
            if (!store(slot, scratch_.data(), out)) return false;
        }
    } else if (!store(slot, bytes, n)) {
        return false;
    }
    a.received += n;
    a.counted += n;
    context_.progress->bytes_done.fetch_add(n);
    if (a.expected && a.received >= *a.expected) {
        a.complete = true;
        // A longer body (a whole file for a range at 0) is not read on.
        if (n < data.size()) return false;
    }
    return true;
}

// The rest of one fetch once its transfer has ended: the length checks, the
// padding, the DRM marks and the move onto the piece file.
FetchLoop::Outcome FetchLoop::complete_attempt(Slot& slot, Result<http::Response, http::Error> result) {
    Attempt& a = *slot.attempt;
    auto download_failed = [&](DownloadError error) -> Outcome {
        take_back(*context_.progress, a.counted);
        return fail(std::move(error));
    };
    if (a.error) return download_failed(std::move(*a.error));
    if (!result) {
        if (result.error().kind == http::ErrorKind::cancelled) return download_failed(DownloadError::stopped());
        if (!(a.complete && result.error().kind == http::ErrorKind::aborted)) {
            return download_failed(download_error_from_transport(result.error()));
        }
    } else if (!a.head_seen) {
        // A final answer without a head of its own (no body callback either).
        http::Response head = *result;
        if (!on_head(slot, head)) return download_failed(std::move(*a.error));
    }

    // The held-back last block and its padding.
    std::optional<DownloadError> decrypt_error;
    if (a.decryptor) {
        if (auto tail = a.decryptor->finish(scratch_.data())) {
            if (!store(slot, scratch_.data(), *tail)) return fail(std::move(*a.error));
        } else {
            decrypt_error = DownloadError::incomplete("сегмент не расшифровывается ключом AES-128");
        }
    }
    if (a.file && ::close(a.file.release()) != 0 && errno != EINTR) return download_failed(io_error(errno));

    if (a.expected && a.received != *a.expected) {
        return download_failed(DownloadError::network("часть получена не полностью (" + std::to_string(a.received) +
                                                      " из " + std::to_string(*a.expected) + " байт)"));
    }
    if (a.received == 0) return download_failed(DownloadError::network("сервер прислал пустую часть"));
    if (decrypt_error) return fail(std::move(*decrypt_error));
    if (a.written < a.received) take_back(*context_.progress, a.received - a.written);

    if (a.marked) {
        std::error_code ignored;
        std::filesystem::remove(a.tmp, ignored);
        return fail(DownloadError::drm(core::DrmSystem::unknown));
    }
    std::error_code ec;
    std::filesystem::rename(a.tmp, piece(slot).path, ec);
    if (ec) return fail(io_error(ec));
    return a.written;
}

// Records the outcome of one fetch: a finished piece is stored and counted;
// a network failure or a 429/5xx status is fetched again after a back-off
// while fetches remain; anything else is the piece's final outcome.
void FetchLoop::end_attempt(Slot& slot, Outcome outcome) {
    slot.attempt.reset();
    if (outcome) {
        if (record_pieces_) {
            SegmentRecord record = records_[slot.index];
            record.bytes_done = *outcome;
            record.done = true;
            with_store_retry(context_, record);
            context_.progress->parts_done.fetch_add(1);
        }
        slot.phase = Phase::Finished;
        (*on_done_)(slot.index, std::move(outcome));
        return;
    }
    if (is_piece_retryable(outcome.error()) && slot.fetches < max_fetches_) {
        slot.phase = Phase::Backoff;
        slot.wake_at = context_.clock->now() + backoff_delay(context_.retry_base, slot.fetches);
        return;
    }
    slot.phase = Phase::Finished;
    (*on_done_)(slot.index, std::move(outcome));
}

void FetchLoop::detach(http::Transfer& transfer, bool reusable) {
    CURL* easy = transfer.handle();
    if (!easy) return;
    curl_multi_remove_handle(multi_.get(), easy);
    owners_.erase(easy);
    if (reusable) idle_handles_.push_back(transfer.release_handle());
}

void FetchLoop::on_transfer_done(CURL* easy, CURLcode code) {
    const auto owner = owners_.find(easy);
    if (owner == owners_.end()) return;
    const auto which = owner->second;
    curl_multi_remove_handle(multi_.get(), easy);

    if (auto* key = std::get_if<KeyFetch*>(&which)) {
        http::Transfer& t = *(*key)->transfer;
        if (t.finish(code) == http::Transfer::Next::again) {
            curl_multi_add_handle(multi_.get(), easy);
            return;
        }
        owners_.erase(easy);
        auto result = t.take_result();
        if (result) idle_handles_.push_back(t.release_handle());
        finish_key_fetch(std::move(result));
        return;
    }

    Slot& slot = *std::get<Slot*>(which);
    Attempt& a = *slot.attempt;
    if (a.transfer->finish(code) == http::Transfer::Next::again) {
        curl_multi_add_handle(multi_.get(), easy);
        return;
    }
    owners_.erase(easy);
    auto result = a.transfer->take_result();
    // A handle that was paused, or whose body was cut short, is not reused.
    if (!a.ever_paused && result) idle_handles_.push_back(a.transfer->release_handle());
    a.transfer.reset();
    end_attempt(slot, complete_attempt(slot, std::move(result)));
}

void FetchLoop::apply_pauses(Instant now) {
    for (auto& s : slots_) {
        if (s->phase != Phase::Http || !s->attempt || !s->attempt->transfer) continue;
        Attempt& a = *s->attempt;
        if (a.paused && now >= a.resume_at) {
            a.paused = false;
            // May deliver held data to on_body at once, which may ask for a
            // new pause.
            curl_easy_pause(a.transfer->handle(), CURLPAUSE_CONT);
        }
        if (a.pause_wanted && !a.paused && a.transfer) {
            a.pause_wanted = false;
            if (now < a.resume_at) {
                a.paused = true;
                a.ever_paused = true;
                curl_easy_pause(a.transfer->handle(), CURLPAUSE_RECV);
            }
        }
    }
}

void FetchLoop::wake_backoffs(Instant now) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        if (s.phase == Phase::Backoff && now >= s.wake_at) begin_attempt(s);
    }
}

// Key requests go one at a time, in the order the pieces asked; a piece whose
// key is cached by then goes straight on to its segment.
void FetchLoop::pump_keys() {
    while (!key_fetch_ && !key_waiters_.empty()) {
        Slot& front = *key_waiters_.front();
        if (keys_.contains(piece(front).segment->key->url)) {
            key_waiters_.pop_front();
            start_http(front);
            continue;
        }
        start_key_fetch(front);
    }
}

void FetchLoop::start_key_fetch(Slot& slot) {
    const StreamPiece& p = piece(slot);
    auto refuse = [&](DownloadError error) {
        key_waiters_.pop_front();
        end_attempt(slot, fail(std::move(error)));
    };
    auto url = check_plan_url(p.segment->key->url);
    if (!url) return refuse(std::move(url.error()));
    if (auto allowed = providers::check_url_not_local(context_.allow_local, *url); !allowed) {
        return refuse(download_error_from(std::move(allowed.error())));
    }

    auto fetch = std::make_unique<KeyFetch>();
    fetch->requester = &slot;
    fetch->url = p.segment->key->url;
    KeyFetch* f = fetch.get();
    http::Request request = build_plan_request(context_, *url, p.track->headers);
    request.on_head = [f](const http::Response& head) {
        if (auto bad = status_error(head.status)) {
            f->error = std::move(*bad);
            return false;
        }
        return true;
    };
    // A key is 16 bytes: a body that runs on past a small bound is refused
    // without holding it, so a server cannot fill the memory.
    request.on_body = [f](std::string_view data) {
        f->body.append(data);
        if (f->body.size() > kMaxKeyBodyBytes) {
            f->error = DownloadError::incomplete("ключ шифрования должен быть 16 байт, получено " +
                                                 std::to_string(f->body.size()));
            return false;
        }
        return true;
    };
    http::EasyHandle easy;
    if (!idle_handles_.empty()) {
        easy = std::move(idle_handles_.back());
        idle_handles_.pop_back();
    }
    fetch->transfer = std::make_unique<http::Transfer>(context_.http_client, std::move(request),
                                                       context_.token, std::move(easy));
    if (auto started = fetch->transfer->start(); !started) {
        return refuse(download_error_from_transport(started.error()));
    }
    owners_[fetch->transfer->handle()] = f;
    curl_multi_add_handle(multi_.get(), fetch->transfer->handle());
    key_fetch_ = std::move(fetch);
}

void FetchLoop::finish_key_fetch(Result<http::Response, http::Error> result) {
    std::unique_ptr<KeyFetch> fetch = std::move(key_fetch_);
    Slot& slot = *fetch->requester;
    key_waiters_.pop_front();

    std::optional<DownloadError> error = std::move(fetch->error);
    if (!error && !result) {
        error = result.error().kind == http::ErrorKind::cancelled ? DownloadError::stopped()
                                                                   : download_error_from_transport(result.error());
    }
    if (!error && fetch->body.size() != 16) {
        error = DownloadError::incomplete("ключ шифрования должен быть 16 байт, получено " +
                                          std::to_string(fetch->body.size()));
    }
    if (error) return end_attempt(slot, fail(std::move(*error)));

    std::array<std::uint8_t, 16> key{};
    std::copy(fetch->body.begin(), fetch->body.end(), key.begin());
    keys_.emplace(fetch->url, key);
    start_http(slot);
}

// The job was stopped: every piece in flight, waiting or not yet started
// ends with Stopped; the bytes of unfinished fetches are taken back and
// their temporary files stay as they are.
void FetchLoop::stop_all(std::span<const std::size_t> queue, std::size_t next) {
    if (key_fetch_ && key_fetch_->transfer) detach(*key_fetch_->transfer, false);
    key_fetch_.reset();
    key_waiters_.clear();
    for (auto& s : slots_) {
        if (s->phase == Phase::Finished) continue;
        if (s->attempt) {
            if (s->attempt->transfer) detach(*s->attempt->transfer, false);
            take_back(*context_.progress, s->attempt->counted);
            s->attempt.reset();
        }
        s->phase = Phase::Finished;
        (*on_done_)(s->index, fail(DownloadError::stopped()));
    }
    for (std::size_t i = next; i < queue.size(); ++i) (*on_done_)(queue[i], fail(DownloadError::stopped()));
}

// One metadata read; nothing when it fails.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

Result<std::uint64_t, DownloadError> fetch_segment(const JobContext& context, const StreamPiece& piece,
                                                   KeyCache& keys) {
    std::optional<FetchLoop::Outcome> outcome;
    const std::size_t queue[] = {0};
    FetchLoop loop(context, keys, 1, false);
    loop.run({&piece, 1}, queue, {}, 1, [&](std::size_t, FetchLoop::Outcome o) { outcome = std::move(o); });
    if (!outcome) return fail(DownloadError::stopped());
    return std::move(*outcome);
}

Status<DownloadError> download_stream(const JobContext& context, std::span<const StreamTrack> tracks,
                                      const std::filesystem::path& work_dir) {
    core::JobProgress& progress = *context.progress;
    progress.set_stage(core::JobStage::Download);
    progress.stage_done.store(0);
    progress.stage_total.store(0);
    {
        std::error_code ec;
        std::filesystem::create_directories(work_dir, ec);
        if (ec) return fail(io_error(ec));
    }

    // The pieces, track by track; offsets[t] is where track t's pieces start.
    std::vector<std::uint64_t> counts;
    std::vector<std::size_t> offsets;
    std::vector<StreamPiece> pieces;
    const auto too_many = [] { return fail(DownloadError::other("Слишком много сегментов")); };
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const StreamTrack& track = tracks[t];
        counts.push_back(track.piece_count());
        offsets.push_back(pieces.size());
        if (t > std::numeric_limits<std::uint32_t>::max() / kTrackStride) return too_many();
        const auto base = static_cast<std::uint32_t>(t) * kTrackStride;
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            if (k > std::numeric_limits<std::uint32_t>::max() - base) return too_many();
            StreamPiece p;
            p.path = part_path(work_dir, t, k);
            p.track = &track;
            p.is_init = track.init_segment && k == 0;
            p.segment = p.is_init ? &*track.init_segment
                                  : &track.media_segments[k - (track.init_segment ? 1 : 0)];
            p.number = base + static_cast<std::uint32_t>(k);
            pieces.push_back(std::move(p));
        }
    }
    const std::vector<SegmentRecord> fresh = fresh_segment_records(pieces);

    auto saved = context.repository->segments(context.task_id);
    if (!saved) return fail(DownloadError::database(std::move(saved.error())));

    std::vector<bool> present(pieces.size(), false);
    std::vector<std::optional<std::uint64_t>> recorded(pieces.size());
    if (segment_lists_match(*saved, fresh)) {
        // The lists agree position by position, so saved[i] is pieces[i].
        for (std::size_t i = 0; i < saved->size(); ++i) {
            const SegmentRecord& r = (*saved)[i];
            if (!r.done) continue;
            const auto size = size_of(pieces[i].path);
            present[i] = size && *size == r.bytes_done && r.bytes_done != 0;
            recorded[i] = r.bytes_done;
        }
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const std::size_t first = offsets[t];
            const std::size_t end = first + counts[t];
            if (path_exists(track_path(work_dir, t, tracks[t].extension))) {
                std::fill(present.begin() + first, present.begin() + end, true);
                continue;
            }
            // An interrupted join: the leading pieces whose files are gone
            // were appended; cut the joining file back to exactly them.
            const auto joining = track_joining_path(work_dir, t, tracks[t].extension);
            const auto joined = size_of(joining);
            if (!joined) continue;
            std::uint64_t sum = 0;
            std::vector<std::size_t> kept;
            for (std::size_t i = first; i < end; ++i) {
                if (path_exists(pieces[i].path)) break;
                const SegmentRecord& r = (*saved)[i];
                if (!r.done || r.bytes_done == 0) break;
                sum += r.bytes_done;
                kept.push_back(i);
            }
            if (!kept.empty() && *joined >= sum) {
                UniqueFd fd(::open(joining.c_str(), O_WRONLY | O_CLOEXEC));
                if (!fd) return fail(io_error(errno));
                if (::ftruncate(fd.get(), static_cast<off_t>(sum)) != 0) return fail(io_error(errno));
                if (::fsync(fd.get()) != 0) return fail(io_error(errno));
                for (auto i : kept) present[i] = true;
            } else {
                std::error_code ignored;
                std::filesystem::remove(joining, ignored);
            }
        }
    } else {
        if (auto stored = context.repository->replace_segments(context.task_id, fresh); !stored) {
            return fail(DownloadError::database(std::move(stored.error())));
        }
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            std::error_code ignored;
            std::filesystem::remove(track_path(work_dir, t, tracks[t].extension), ignored);
            std::filesystem::remove(track_joining_path(work_dir, t, tracks[t].extension), ignored);
        }
    }

    std::uint64_t parts_done = 0;
    std::uint64_t bytes_done = 0;
    bool every_ranged = true;
    std::uint64_t bytes_total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& range = pieces[i].segment->byte_range;
        if (range) {
            bytes_total += range->length;
        } else {
            every_ranged = false;
        }
        if (!present[i]) continue;
        ++parts_done;
        bytes_done += recorded[i] ? *recorded[i] : range ? range->length : 0;
    }
    progress.parts_total.store(pieces.size());
    progress.parts_done.store(parts_done);
    progress.bytes_total.store(every_ranged ? bytes_total : ~std::uint64_t{0});
    progress.bytes_done.store(bytes_done);

    std::vector<std::size_t> queue;
    for (const auto& [t, k] : order_segment_fetches(counts)) {
        const std::size_t at = offsets[t] + k;
        if (!present[at]) queue.push_back(at);
    }

    std::vector<DownloadError> errors;
    KeyCache keys;
    FetchLoop loop(context, keys, kMaxPieceFetches, true);
    loop.run(pieces, queue, fresh, context.connections, [&](std::size_t, FetchLoop::Outcome outcome) {
        if (!outcome) errors.push_back(std::move(outcome.error()));
    });

    for (auto kind : {DownloadErrorKind::Stopped, DownloadErrorKind::LinkExpired, DownloadErrorKind::Drm}) {
        for (auto& e : errors) {
            if (e.kind() == kind) return fail(std::move(e));
        }
    }
    if (!errors.empty()) return fail(std::move(errors.front()));
    return {};
}

}  // namespace rurov::download
