#include "transfer_loop.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

namespace rurov::download {
namespace {

using Instant = Clock::Instant;
using Steady = std::chrono::steady_clock;

// A connection paused for the speed limit is woken at least this often, so
// the transport's read time-out never sees it idle for long; a longer debt
// is paid off in several pauses.
constexpr std::chrono::seconds kLongestPause{10};
// The loop looks at its timers (back-offs, pauses, stalls) at least this often.
constexpr std::chrono::milliseconds kLongestPoll{200};

// Under a speed limit a connection takes one read's bytes, pays for them and
// is paused until they are paid off: the fewer and larger those reads, the
// less often the loop wakes up for it. A read takes at most this much...
constexpr std::size_t kLimitedReadMax = kReceiveBufferBytes;
// ...and at least this much.
constexpr std::size_t kLimitedReadMin = 16 * 1024;
// Paused connections whose pauses end this close together are resumed in one
// wake-up. One resumed early pays its debt in its next, longer pause: the
// limit holds over every second or two, and the loop is not woken once per
// connection.
constexpr std::chrono::milliseconds kResumeSlack{50};

// The kernel's receive buffer of a connection under a speed limit: a quarter
// second at the limit, shared by the connections, within 4 KiB and 256 KiB.
// Bytes in that buffer have crossed the network already, and the buffer grows
// by itself to megabytes: a paused connection would let the sender run
// seconds ahead of the limit. A quarter second keeps the link busy for round
// trips up to a quarter second.
int limited_receive_buffer(std::uint64_t rate, std::size_t connections) {
    const std::uint64_t share = rate / 4 / std::max<std::size_t>(1, connections);
    return static_cast<int>(std::clamp<std::uint64_t>(share, 4 * 1024, 256 * 1024));
}

// CURLOPT_SOCKOPTFUNCTION: sets the receive buffer before the connection is
// made (so the window it offers starts small); setting it also stops its
// automatic growth.
int set_receive_buffer(void* bytes, curl_socket_t socket, curlsocktype) {
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, bytes, sizeof(int));
    return CURL_SOCKOPT_OK;
}

// The most one read of a limited connection delivers: all that its receive
// buffer holds (the kernel doubles the size asked for), so that a resumed
// connection takes what waited in one read and is paused once for it.
long limited_read_bytes(int receive_buffer) {
    const auto twice = 2 * static_cast<std::size_t>(std::max(receive_buffer, 0));
    return static_cast<long>(std::clamp(twice, kLimitedReadMin, kLimitedReadMax));
}

}  // namespace

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t attempt) {
    const std::chrono::nanoseconds cap = kMaxBackoff;
    const std::int64_t factor = std::int64_t{1} << std::min<std::uint32_t>(attempt, 5);
    const std::int64_t count = std::max<std::int64_t>(0, base.count());
    if (count > cap.count() / factor)
        return cap;
    return std::min(cap, std::chrono::nanoseconds(count * factor));
}

void take_back(core::JobProgress& progress, std::uint64_t n) {
    if (n == 0)
        return;
    auto current = progress.bytes_done.load();
    while (!progress.bytes_done.compare_exchange_weak(current, current > n ? current - n : 0)) {
    }
}

// One transfer in the multi handle and its connection's pacing.
struct TransferLoop::Flight {
    std::unique_ptr<http::Transfer> transfer;
    bool paused = false;
    bool ever_paused = false;
    Instant resume_at{};
    // The stall check: bytes received since the window began (paused time
    // does not count).
    Steady::time_point window_start{};
    std::uint64_t window_bytes = 0;
    // The whole transfer must be over by then.
    std::optional<Steady::time_point> deadline;
    // The job's token fired while the body came: the transfer was cut short
    // for the stop, whatever the transport says.
    bool stopped = false;
    // The socket receive buffer asked for under a speed limit (bytes).
    int receive_buffer = 0;
};

// One item between its start and its end.
struct TransferLoop::Waiting {
    std::uint32_t failures = 0;       // failed attempts in a row without progress
    std::uint32_t wrong_answers = 0;  // attempts answered with something else
    std::optional<Instant> wake_at;   // backing off until then
};

TransferLoop::TransferLoop(const JobContext& context, Client& client, std::uint32_t max_tries)
    : context_(context), client_(client), max_tries_(std::max<std::uint32_t>(1, max_tries)) {}

TransferLoop::~TransferLoop() {
    // Nothing may stay in the multi handle when it goes.
    for (auto& [easy, item] : owners_)
        curl_multi_remove_handle(multi_.get(), easy);
}

Status<DownloadError> TransferLoop::run(std::span<const std::size_t> queue, std::size_t limit) {
    limit = std::max<std::size_t>(1, limit);
    connections_ = limit;
    if (queue.empty())
        return {};
    multi_.reset(curl_multi_init());
    if (!multi_)
        return fail(DownloadError::other("Не удалось начать загрузку: не хватает памяти"));
    // One connection per transfer: multiplexed over one HTTP/2 connection
    // they would share that connection's throughput.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    CURLM* multi = multi_.get();
    std::stop_callback wake(context_.token, [multi] { curl_multi_wakeup(multi); });

    std::size_t next = 0;
    for (;;) {
        if (context_.token.stop_requested() && !verdict_)
            verdict_ = DownloadError::stopped();
        if (verdict_)
            break;
        while (items_.size() < limit && next < queue.size() && !verdict_)
            start(queue[next++]);
        if (verdict_)
            break;
        if (items_.empty() && next >= queue.size())
            break;

        if (!flights_.empty())
            drive();
        const Instant now = context_.clock->now();
        apply_pauses(now);
        check_stalls(now);
        wake_backoffs(now);
        if (auto woke = client_.on_wake(now); !woke && !verdict_)
            verdict_ = std::move(woke.error());
        if (verdict_ || items_.empty() || (items_.size() < limit && next < queue.size()))
            continue;

        const bool all_paused = std::all_of(flights_.begin(), flights_.end(),
                                            [](const auto& entry) { return entry.second->paused; });
        if (!all_paused) {
            curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(context_.clock->now()), nullptr);
            ++tally_.wakes;
        } else {
            // Nothing can arrive: every item backs off, waits for the speed
            // limit or for another item. Sleep on the job's clock until the
            // first of them may go on; a stop ends the sleep.
            const Instant now_then = context_.clock->now();
            std::optional<Instant> earliest;
            for (const auto& [item, w] : items_) {
                if (w.wake_at && (!earliest || *w.wake_at < *earliest))
                    earliest = w.wake_at;
            }
            for (const auto& [item, f] : flights_) {
                if (!earliest || f->resume_at < *earliest)
                    earliest = f->resume_at;
            }
            const auto wait =
                earliest ? *earliest - now_then : std::chrono::nanoseconds(kLongestPoll);
            if (wait > std::chrono::nanoseconds::zero()) {
                // Nothing in flight and something backing off: the job is
                // waiting to reconnect, and says so until the sleep ends.
                std::optional<RetryWait> shown;
                if (flights_.empty() && earliest)
                    shown.emplace(context_, wait);
                (void)context_.clock->sleep_for(wait, context_.token);
                ++tally_.wakes;
            }
        }
    }
    abandon_all();
    if (verdict_)
        return fail(std::move(*verdict_));
    return {};
}

void TransferLoop::start(std::size_t item) {
    items_.emplace(item, Waiting{});
    client_.begin_attempt(item);
}

Status<DownloadError> TransferLoop::send(std::size_t item, http::Request request,
                                         std::optional<std::chrono::nanoseconds> limit) {
    if (closing_)
        return fail(DownloadError::stopped());
    auto flight = std::make_unique<Flight>();
    Flight* f = flight.get();
    f->window_start = Steady::now();
    if (limit)
        f->deadline = f->window_start + *limit;
    if (request.on_body) {
        // One pass of curl can deliver many buffers: the stop is looked at
        // before each of them.
        request.on_body = [f, inner = std::move(request.on_body),
                           token = context_.token](std::string_view data) {
            if (token.stop_requested()) {
                f->stopped = true;
                return false;
            }
            f->window_bytes += data.size();
            return inner(data);
        };
    }
    http::EasyHandle easy;
    if (!spare_.empty()) {
        easy = std::move(spare_.back());
        spare_.pop_back();
    }
    f->transfer = std::make_unique<http::Transfer>(context_.http_client, std::move(request),
                                                   context_.token, std::move(easy));
    if (auto started = f->transfer->start(); !started)
        return fail(download_error_from_transport(started.error()));
    CURL* handle = f->transfer->handle();
    if (const auto rate = context_.limiter->current_limit()) {
        f->receive_buffer = limited_receive_buffer(*rate, connections_);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, limited_read_bytes(f->receive_buffer));
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &set_receive_buffer);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &f->receive_buffer);
    } else {
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferBytes));
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, nullptr);
    }
    owners_[handle] = item;
    flights_[item] = std::move(flight);
    curl_multi_add_handle(multi_.get(), handle);
    return {};
}

void TransferLoop::pay(std::size_t item, std::uint64_t n) {
    const auto wait = context_.limiter->reserve(n);
    if (wait <= std::chrono::nanoseconds::zero())
        return;
    const auto found = flights_.find(item);
    if (found == flights_.end())
        return;
    Flight& f = *found->second;
    const Instant until =
        context_.clock->now() + std::min<std::chrono::nanoseconds>(wait, kLongestPause);
    f.resume_at = std::max(f.resume_at, until);
    if (!f.paused) {
        // Paused from inside the body callback, so that curl hands over
        // nothing more in this pass; what it has already read waits for the
        // resume.
        f.paused = true;
        f.ever_paused = true;
        ++tally_.pauses;
        curl_easy_pause(f.transfer->handle(), CURLPAUSE_RECV);
    }
}

void TransferLoop::end_attempt(std::size_t item, AttemptEnd end) {
    if (closing_)
        return;
    const auto found = items_.find(item);
    if (found == items_.end())
        return;
    if (!end.error) {
        items_.erase(found);
        return;
    }
    Waiting& w = found->second;
    if (end.wrong_answer) {
        if (!verdict_ && ++w.wrong_answers < std::min(kMaxWrongAnswers, max_tries_)) {
            const std::chrono::nanoseconds base =
                std::min<std::chrono::nanoseconds>(context_.retry_base, kMaxBackoff);
            w.wake_at = context_.clock->now() +
                        std::min<std::chrono::nanoseconds>(base * w.wrong_answers, kMaxBackoff);
            return;
        }
    } else if (!verdict_ && is_piece_retryable(*end.error) && w.failures + 1 < max_tries_) {
        w.failures = end.progressed ? 0 : w.failures + 1;
        w.wake_at = context_.clock->now() + backoff_delay(context_.retry_base, w.failures);
        return;
    }
    items_.erase(found);
    if (!verdict_)
        verdict_ = std::move(*end.error);
}

void TransferLoop::drive() {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi_.get(), &running);
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
            finished.emplace_back(message->easy_handle, message->data.result);
    }
    for (const auto& [easy, result] : finished)
        settle(easy, result);
    if (code != CURLM_OK && !verdict_)
        verdict_ = DownloadError::other("Загрузка прервалась: сбой передачи (код curl " +
                                        std::to_string(static_cast<int>(code)) + ")");
}

std::unique_ptr<TransferLoop::Flight> TransferLoop::detach(std::size_t item, bool reusable) {
    const auto found = flights_.find(item);
    if (found == flights_.end())
        return nullptr;
    std::unique_ptr<Flight> flight = std::move(found->second);
    flights_.erase(found);
    CURL* easy = flight->transfer->handle();
    curl_multi_remove_handle(multi_.get(), easy);
    owners_.erase(easy);
    // A handle that was ever paused is not reused: it starts afresh.
    if (reusable && !flight->ever_paused)
        spare_.push_back(flight->transfer->release_handle());
    return flight;
}

void TransferLoop::settle(CURL* easy, CURLcode code) {
    const auto owner = owners_.find(easy);
    if (owner == owners_.end())
        return;
    const std::size_t item = owner->second;
    Flight& f = *flights_.at(item);
    curl_multi_remove_handle(multi_.get(), easy);
    if (f.transfer->finish(code) == http::Transfer::Next::again) {
        curl_multi_add_handle(multi_.get(), easy);
        return;
    }
    auto result = f.transfer->take_result();
    if (f.stopped) {
        http::Error error;
        error.kind = http::ErrorKind::cancelled;
        error.text = "stopped";
        result = fail(std::move(error));
    }
    const std::unique_ptr<Flight> gone = detach(item, result.has_value());
    if (auto end = client_.transfer_ended(item, std::move(result)))
        end_attempt(item, std::move(*end));
}

void TransferLoop::apply_pauses(Instant now) {
    for (auto& [item, flight] : flights_) {
        Flight& f = *flight;
        if (f.paused && now + kResumeSlack >= f.resume_at) {
            f.paused = false;
            f.window_start = Steady::now();
            f.window_bytes = 0;
            // May deliver held data to the body callback at once, which may
            // ask for a new pause.
            curl_easy_pause(f.transfer->handle(), CURLPAUSE_CONT);
        }
    }
}

void TransferLoop::check_stalls(Instant) {
    const auto window = context_.low_speed_time;
    const auto now = Steady::now();
    std::vector<std::size_t> stalled;
    for (auto& [item, flight] : flights_) {
        Flight& f = *flight;
        if (f.deadline && now >= *f.deadline) {
            stalled.push_back(item);
            continue;
        }
        if (f.paused || window <= std::chrono::nanoseconds::zero())
            continue;
        const auto spent = now - f.window_start;
        if (spent < window)
            continue;
        const auto seconds = std::chrono::duration<double>(spent).count();
        if (static_cast<double>(f.window_bytes) <
            seconds * static_cast<double>(kLowSpeedBytesPerSecond)) {
            stalled.push_back(item);
        } else {
            f.window_start = now;
            f.window_bytes = 0;
        }
    }
    for (const std::size_t item : stalled) {
        const std::unique_ptr<Flight> gone = detach(item, false);
        http::Error error;
        error.kind = http::ErrorKind::timeout;
        error.text = "too slow: less than " + std::to_string(kLowSpeedBytesPerSecond) +
                     " bytes per second, or past the time limit";
        if (auto end = client_.transfer_ended(item, fail(std::move(error))))
            end_attempt(item, std::move(*end));
    }
}

void TransferLoop::wake_backoffs(Instant now) {
    std::vector<std::size_t> due;
    for (auto& [item, w] : items_) {
        if (w.wake_at && now >= *w.wake_at)
            due.push_back(item);
    }
    std::sort(due.begin(), due.end());
    for (const std::size_t item : due) {
        const auto found = items_.find(item);
        if (found == items_.end())
            continue;
        found->second.wake_at.reset();
        client_.begin_attempt(item);
    }
}

int TransferLoop::poll_timeout_ms(Instant now) const {
    std::chrono::nanoseconds wait = kLongestPoll;
    for (const auto& [item, w] : items_) {
        if (w.wake_at)
            wait = std::min(wait, *w.wake_at - now);
    }
    for (const auto& [item, f] : flights_) {
        if (f->paused)
            wait = std::min(wait, f->resume_at - now);
    }
    if (wait <= std::chrono::nanoseconds::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

// The run is over (stopped, failed for good, or done): every transfer still
// going is taken out of the multi handle and handed back to its client as
// cancelled, so that it can keep what it wrote and give back what it counted.
void TransferLoop::abandon_all() {
    closing_ = true;
    std::vector<std::size_t> going;
    for (const auto& [item, f] : flights_)
        going.push_back(item);
    std::sort(going.begin(), going.end());
    for (const std::size_t item : going) {
        const std::unique_ptr<Flight> gone = detach(item, false);
        http::Error error;
        error.kind = http::ErrorKind::cancelled;
        error.text = "abandoned";
        (void)client_.transfer_ended(item, fail(std::move(error)));
    }
    items_.clear();
}

}  // namespace rurov::download
