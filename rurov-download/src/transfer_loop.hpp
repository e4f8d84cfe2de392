#pragma once

// The one loop that drives the HTTP transfers of a download: the byte ranges
// of a plain HTTP download and the pieces (and their keys) of a stream
// download. It owns the curl multi handle and the spare easy handles, wakes
// up at once when the job is stopped, holds back only the connection that is
// over its share of the speed limit, drops connections that stall, and
// retries failed items after a back-off. What an item is, and what its bytes
// become, is the client's business.
//
// Everything runs on the thread that calls `run`, the job's thread: the
// client's functions and the request callbacks are called from there only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/job.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"

namespace rurov::download {

// The receive buffer of every connection: the most one body callback
// delivers, and the size a range gathers before one write.
inline constexpr std::size_t kReceiveBufferBytes = 128 * 1024;
// An item is tried at most this often in a row without progress.
inline constexpr std::uint32_t kMaxTries = 6;
// The longest back-off.
inline constexpr std::chrono::seconds kMaxBackoff{30};
// An item answered with something that is not what was asked for (a page in
// place of a piece's media) is fetched at most this often, one and then two
// retry bases apart. A server that sent a page by mistake sends the media
// the next time; one that keeps sending it does not change its mind over the
// minutes a network failure is waited out, and the user is told at once.
inline constexpr std::uint32_t kMaxWrongAnswers = 3;
// A connection that is not held back by the speed limit and receives less
// than this many bytes per second over a whole `JobContext::low_speed_time`
// is dropped as stalled (a network failure, retried like one).
inline constexpr std::uint64_t kLowSpeedBytesPerSecond = 1024;

// The back-off before retry `attempt`: base × 2^min(attempt, 5), at most 30 s
// (an overflow counts as more).
[[nodiscard]] std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base,
                                                     std::uint32_t attempt);

// Takes `n` counted bytes back off the job's byte counter, never below 0
// (other connections change it at the same time).
void take_back(core::JobProgress& progress, std::uint64_t n);

// How one attempt of an item ended.
struct AttemptEnd {
    std::optional<DownloadError> error;  // none: the item is complete
    // The attempt kept bytes that a retry does not fetch again: the count of
    // failures in a row starts again.
    bool progressed = false;
    // The server answered, but not with the item (see kMaxWrongAnswers): the
    // error is retried on that count, whatever its kind.
    bool wrong_answer = false;
};

class TransferLoop {
  public:
    // What a run asks of its items. Items are the client's indexes.
    class Client {
      public:
        virtual ~Client() = default;
        // Begins one attempt of `item`: sends its request with `send`, or
        // ends the attempt at once with `end_attempt`, or keeps the item
        // waiting and does either later.
        virtual void begin_attempt(std::size_t item) = 0;
        // A transfer sent for `item` has ended with the transport's result
        // (a `cancelled` error when the loop abandons it: the job stopped or
        // another item failed for good; the client then only tidies up).
        // Returns how the attempt ended, or nothing when the attempt goes on
        // (another request was sent for the item, or it waits).
        virtual std::optional<AttemptEnd> transfer_ended(
            std::size_t item, Result<http::Response, http::Error> result) = 0;
        // Called each time the loop wakes up (at least every 200 ms while
        // transfers go on), for the client's own beat; a failure ends the
        // run with it.
        virtual Status<DownloadError> on_wake(Clock::Instant /*now*/) { return {}; }
    };

    // `max_tries`: the attempts an item gets in a row without progress.
    TransferLoop(const JobContext& context, Client& client, std::uint32_t max_tries = kMaxTries);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Runs the items in `queue`, started in that order, at most `limit` (at
    // least 1) at once in an attempt or a back-off. A failure that
    // is_piece_retryable is tried again after backoff_delay(retry base,
    // failures) while the item has failed fewer than `max_tries` times in a
    // row without progress; a wrong answer after the retry base times the
    // wrong answers so far, while there were fewer than kMaxWrongAnswers
    // (and fewer than `max_tries`). The run ends at the first item that fails for
    // good (the transfers still going are abandoned, the items not started
    // never start) or when the job's token fires, and returns that failure
    // or Stopped; success when every item completed. Runs once.
    [[nodiscard]] Status<DownloadError> run(std::span<const std::size_t> queue, std::size_t limit);

    // Sends `request` for `item` (one transfer per item at a time). Fails
    // when the request cannot be started; the attempt then still is the
    // caller's to end. With a `limit`, the transfer is dropped as timed out
    // once it has taken that long in all.
    [[nodiscard]] Status<DownloadError> send(
        std::size_t item, http::Request request,
        std::optional<std::chrono::nanoseconds> limit = std::nullopt);

    // Pays the shared speed limit for `n` bytes that `item`'s transfer has
    // just taken. When the limit is over, that connection alone is paused
    // once the callback has returned, until its debt is paid (in pauses of
    // at most 10 s, so that the read time-out never sees it idle).
    void pay(std::size_t item, std::uint64_t n);

    // Ends the attempt of `item` that has no transfer in flight: retried
    // after a back-off, or the item's end. May be called from the client's
    // functions.
    void end_attempt(std::size_t item, AttemptEnd end);

    // What the speed limit has cost the run so far: how often a connection
    // was paused for it, and how often the loop woke up from a wait.
    struct Tally {
        std::uint64_t pauses = 0;
        std::uint64_t wakes = 0;
    };
    [[nodiscard]] const Tally& tally() const { return tally_; }

  private:
    struct Flight;
    struct Waiting;

    void start(std::size_t item);
    void drive();
    void settle(CURL* easy, CURLcode code);
    void apply_pauses(Clock::Instant now);
    void check_stalls(Clock::Instant now);
    void wake_backoffs(Clock::Instant now);
    void abandon_all();
    std::unique_ptr<Flight> detach(std::size_t item, bool reusable);
    [[nodiscard]] int poll_timeout_ms(Clock::Instant now) const;

    const JobContext& context_;
    Client& client_;
    std::uint32_t max_tries_;
    http::MultiHandle multi_;
    std::vector<http::EasyHandle> spare_;
    std::unordered_map<std::size_t, std::unique_ptr<Flight>> flights_;  // by item
    std::unordered_map<CURL*, std::size_t> owners_;                     // easy handle → item
    std::unordered_map<std::size_t, Waiting> items_;  // every item started and not ended
    std::size_t connections_ = 1;                     // the run's limit of items at once
    std::optional<DownloadError> verdict_;            // the first failure for good
    bool closing_ = false;                            // the run is over: nothing more is sent
    Tally tally_;
};

}  // namespace rurov::download
