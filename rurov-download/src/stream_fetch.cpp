#include "stream_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "http_download.hpp"
#include "piece_check.hpp"
#include "runner_paths.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/net.hpp"
#include "rurov/download/progress.hpp"
#include "stream_crypto.hpp"
#include "stream_kept.hpp"
#include "stream_resume.hpp"
#include "stream_resume_apply.hpp"
#include "stream_sink.hpp"
#include "transfer_loop.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

using detail::Chunk;
using detail::kPieceChunkBytes;
using detail::PieceSink;

// A piece without a byte range and without a stated length ends here: a
// server that never ends the body cannot fill the disk.
constexpr std::uint64_t kMaxUnrangedPieceBytes = std::uint64_t{4} << 30;

constexpr std::string_view kNoRangeSupport = "сервер не поддерживает загрузку частей файла (Range)";

DownloadError io_error(const std::error_code& ec) {
    return download_error_from_io(ec);
}

// A segment or key link that can be requested: parsed, http or https, and
// allowed to reach its address. Anything else is refused for good.
Result<url::Url, DownloadError> checked_link(const JobContext& context, std::string_view text,
                                             std::string_view what) {
    auto url = check_plan_url(text);
    if (!url)
        return fail(std::move(url.error()));
    if (url->scheme() != "http" && url->scheme() != "https") {
        return fail(DownloadError::other(std::string(what) + ": ссылка со схемой «" +
                                         text::shown(url->scheme()) +
                                         ":» не поддерживается, скачиваются только http и https"));
    }
    if (auto allowed = core::check_url_not_local(context.allow_local, *url); !allowed) {
        return fail(download_error_from(std::move(allowed.error())));
    }
    return std::move(*url);
}

// The last byte and the total of a Content-Range value ("bytes 100-199/1000");
// a part unknown ("*") or unreadable is left out.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> content_range_end(
    std::optional<std::string_view> value) {
    if (!value)
        return {};
    const auto dash = value->find('-');
    const auto slash = value->rfind('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return {};
    const auto number = [](std::string_view digits) {
        return text::parse_decimal<std::uint64_t>(text::trim_white_space(digits));
    };
    return {number(value->substr(dash + 1, slash - dash - 1)), number(value->substr(slash + 1))};
}

// The version of a piece as its answer gives it: the whole resource's length
// (the stated length of a 200, the total of a 206's Content-Range), its
// entity tag and its date, beside `made`, what decrypts it. A validator
// that is not printable text counts as none.
PieceVersion version_of(const http::Response& head, PieceVersion made) {
    made.length = head.status == 206 ? content_range_end(head.header("content-range")).second
                                     : head.content_length();
    if (const auto etag = head.header("etag"))
        made.etag = std::string(*etag);
    if (const auto modified = head.header("last-modified"))
        made.date = std::string(*modified);
    if (!text::is_printable_ascii_or_tab(made.etag))
        made.etag.clear();
    if (!text::is_printable_ascii_or_tab(made.date))
        made.date.clear();
    return made;
}

// What the progress estimate knows of a track before its pieces come.
TrackPlan track_plan(const StreamTrack& track) {
    TrackPlan plan;
    plan.media_pieces = track.media_segments.size();
    plan.guess = track.expected_bytes;
    // The durations count only when every media piece states one.
    std::optional<std::uint64_t> micros = 0;
    for (const StreamSegment& s : track.media_segments)
        micros = micros && s.micros > 0 ? std::optional(*micros + s.micros) : std::nullopt;
    if (!track.media_segments.empty())
        plan.duration = micros;
    std::uint64_t sum = 0;
    const auto ranged = [&](const StreamSegment& s) {
        sum += s.byte_range ? s.byte_range->length : 0;
        return s.byte_range.has_value();
    };
    if ((!track.init_segment || ranged(*track.init_segment)) &&
        std::ranges::all_of(track.media_segments, ranged)) {
        plan.size = sum;
    }
    return plan;
}

// Where a piece is, as the user is told: its track, then its place among
// the track's media pieces counted from 1 ("видео: часть 3 из 4"), or the
// init segment ("звук: секция инициализации").
std::string piece_place(const StreamPiece& p) {
    std::string place = p.track->sound_only ? "звук: " : "видео: ";
    if (p.is_init)
        return place + "секция инициализации";
    const std::size_t media = p.number % kTrackStride - (p.track->init_segment ? 1 : 0);
    return place + "часть " + std::to_string(media + 1) + " из " +
           std::to_string(p.track->media_segments.size());
}

// The pieces of one run as items of one transfer loop: at most `limit`
// pieces in flight, started in queue order, each retried on its own; the key
// requests of AES-128 pieces go one at a time through the run's key cache.
class PieceRun final : public TransferLoop::Client {
  public:
    PieceRun(const JobContext& context, std::span<const StreamPiece> pieces,
             std::span<const core::SegmentRecord> records, KeyCache& keys, PieceSink& sink,
             std::uint32_t max_tries, std::function<void(std::size_t, std::uint64_t)> on_piece,
             PieceCheck check = PieceCheck::none)
        : context_(context),
          pieces_(pieces),
          records_(records),
          keys_(keys),
          sink_(sink),
          on_piece_(std::move(on_piece)),
          check_(check),
          loop_(context, *this, max_tries) {}

    Status<DownloadError> run(std::span<const std::size_t> queue, std::size_t limit) {
        return loop_.run(queue, limit);
    }

    // Piece `item` goes on after `bytes` kept from before: until an answer
    // takes them over (or gives them up), they count as a piece in flight
    // for the estimate of its track's size, as they are counted as done.
    void hold_kept(std::size_t item, std::uint64_t bytes) {
        if (held_.empty())
            held_.assign(pieces_.size(), 0);
        held_.at(item) = bytes;
        count_track_flight(*context_.progress, piece(item).number / kTrackStride,
                           piece(item).is_init, 0, bytes, piece(item).segment->micros);
    }

    void begin_attempt(std::size_t item) override;
    // The sink's beat: the records that wait for a sync are stored; on a
    // beat that takes a round, what each piece gathered goes to the sink
    // first, so that the round covers every byte that has arrived.
    Status<DownloadError> on_wake(Clock::Instant now) override {
        if (sink_.round_due(now))
            hand_over_gathered();
        return sink_.beat(now);
    }
    std::optional<AttemptEnd> transfer_ended(std::size_t item,
                                             Result<http::Response, http::Error> result) override;

  private:
    // One fetch of one piece.
    struct Attempt {
        std::uint64_t from = 0;                 // kept bytes of the piece it goes on after
        std::uint64_t kept = 0;                 // the piece's kept bytes the job's counter holds
        bool start_over = false;                // the answer cannot go on after them
        std::optional<std::uint64_t> expected;  // the byte range's (or its rest's) length
        std::uint64_t bound = 0;                // the most body bytes taken
        bool opened = false;                    // the sink takes its bytes
        Chunk chunk;                            // plaintext not handed to the sink yet
        std::size_t fill = 0;                   // bytes in `chunk`
        std::uint64_t received = 0;             // body bytes taken
        std::uint64_t counted = 0;              // of them, added to the job's counter
        std::uint64_t flight = 0;               // the piece's bytes its track counts in flight
        std::uint64_t written = 0;              // plaintext bytes (handed over or in `chunk`)
        std::unique_ptr<detail::Aes128CbcDecryptor> decryptor;
        std::string mark_window;  // the last written bytes of an init piece
        bool marked = false;      // a DRM mark was written
        bool head_seen = false;
        bool complete = false;               // the byte range is in; the rest is not read
        std::optional<DownloadError> error;  // raised by a callback
        bool wrong_answer = false;           // `error`: the answer is no media
        // The head not judged yet: the bytes wait in `chunk`, and the sink
        // is opened with what the answer said once they are found media.
        std::optional<detail::PieceHeadCheck> check;
        std::optional<std::uint64_t> stated;  // the piece's length, when the answer gives it
        // The piece's whole length as the answer states it, for the
        // estimate (of an AES-128 piece the ciphertext's); 0 while none.
        std::uint64_t length = 0;
        bool go_on = false;    // the answer continues the kept beginning
        PieceVersion version;  // of the answer, when it starts the piece over
    };

    using Outcome = Result<std::uint64_t, DownloadError>;

    const StreamPiece& piece(std::size_t item) const { return pieces_[item]; }
    std::optional<AttemptEnd> start_http(std::size_t item);
    void pump_keys();
    std::optional<AttemptEnd> start_key_fetch(std::size_t item);
    std::optional<AttemptEnd> finish_key_fetch(Result<http::Response, http::Error> result);
    bool on_head(std::size_t item, const http::Response& head);
    bool open_sink(std::size_t item);
    bool judge(std::size_t item);
    bool on_body(std::size_t item, std::string_view data);
    void note(Attempt& a, std::size_t item, const char* data, std::size_t size);
    bool flush(std::size_t item);
    void hand_over_gathered();
    bool store(std::size_t item, const std::uint8_t* data, std::size_t size);
    bool decrypt(std::size_t item, const std::uint8_t* data, std::size_t size);
    void abandon(std::size_t item, bool remove_file);
    Outcome complete_attempt(std::size_t item, Result<http::Response, http::Error> result);
    AttemptEnd end_of(std::size_t item, Outcome outcome);
    std::uint64_t resume_point(std::size_t item, std::array<std::uint8_t, 16>& iv);
    PieceVersion made(std::size_t item) const;
    void recount_kept(std::size_t item);
    void release_kept(std::size_t item);

    const JobContext& context_;
    std::span<const StreamPiece> pieces_;
    std::span<const core::SegmentRecord> records_;  // empty: pieces are not recorded
    KeyCache& keys_;
    PieceSink& sink_;
    std::function<void(std::size_t, std::uint64_t)> on_piece_;
    PieceCheck check_;
    std::unordered_map<std::size_t, std::unique_ptr<Attempt>> attempts_;
    // Per piece, the kept bytes counted in flight by hold_kept; empty while
    // none is.
    std::vector<std::uint64_t> held_;
    std::deque<std::size_t> key_waiters_;
    std::optional<detail::KeyFetch> key_fetch_;
    TransferLoop loop_;
};

void PieceRun::begin_attempt(std::size_t item) {
    if (context_.token.stop_requested())
        return loop_.end_attempt(item, {DownloadError::stopped()});
    attempts_[item] = std::make_unique<Attempt>();
    const StreamSegment& segment = *piece(item).segment;
    if (segment.key && !keys_.contains(segment.key->url)) {
        key_waiters_.push_back(item);
        pump_keys();
        return;
    }
    if (auto ended = start_http(item))
        loop_.end_attempt(item, std::move(*ended));
}

std::optional<AttemptEnd> PieceRun::start_http(std::size_t item) {
    const StreamPiece& p = piece(item);
    const StreamSegment& segment = *p.segment;
    Attempt& a = *attempts_.at(item);

    auto url = checked_link(context_, segment.url, "Часть потока");
    if (!url)
        return end_of(item, fail(std::move(url.error())));
    if (const auto& range = segment.byte_range) {
        if (range->length == 0 ||
            range->offset > std::numeric_limits<std::uint64_t>::max() - range->length ||
            range->offset + range->length > std::uint64_t{1} << 62) {
            return end_of(item,
                          fail(DownloadError::other("Часть потока с невозможным диапазоном байт: " +
                                                    std::to_string(range->length) + "@" +
                                                    std::to_string(range->offset))));
        }
    }
    std::array<std::uint8_t, 16> iv{};
    a.kept = sink_.kept(item);
    a.from = resume_point(item, iv);
    if (segment.key) {
        const auto key = keys_.find(segment.key->url);
        a.decryptor = std::make_unique<detail::Aes128CbcDecryptor>(
            key->second, a.from > 0 ? iv : segment.key->iv);
    }

    http::Request request = build_plan_request(context_, *url, p.track->headers);
    a.bound = kMaxUnrangedPieceBytes;
    if (const auto& range = segment.byte_range) {
        a.expected = range->length - a.from;
        a.bound = *a.expected;
        add_range_header(request, range->offset + a.from, range->offset + range->length - 1);
    } else if (a.from > 0) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(a.from) + "-");
    }
    // Only the kept version may be continued: a server that has another
    // answers with the whole new one, which starts the piece over.
    if (a.from > 0) {
        if (std::string condition = if_range_value(sink_.kept_version(item)); !condition.empty())
            request.headers.emplace_back("If-Range", std::move(condition));
    }
    request.on_head = [this, item](const http::Response& head) { return on_head(item, head); };
    request.on_body = [this, item](std::string_view data) { return on_body(item, data); };
    if (auto sent = loop_.send(item, std::move(request)); !sent)
        return end_of(item, fail(std::move(sent.error())));
    return std::nullopt;
}

// What decrypts piece `item`'s bytes: the digest of its key (cached by now)
// and its IV; nothing for a clear piece.
PieceVersion PieceRun::made(std::size_t item) const {
    PieceVersion version;
    if (const auto& key = piece(item).segment->key) {
        version.key_digest = key_digest(keys_.find(key->url)->second);
        version.iv = key->iv;
    }
    return version;
}

// Where piece `item` goes on: after the bytes it kept from before, when
// they were decrypted as this run decrypts them and can be continued (an
// AES-128 piece at a whole block, decrypted on with the ciphertext block
// before as `iv`); 0 when it starts over.
std::uint64_t PieceRun::resume_point(std::size_t item, std::array<std::uint8_t, 16>& iv) {
    const StreamPiece& p = piece(item);
    const StreamSegment& segment = *p.segment;
    std::uint64_t from = records_.empty() || p.is_init ? 0 : sink_.kept(item);
    if ((segment.byte_range && from >= segment.byte_range->length) ||
        !continuable(sink_.kept_version(item)) ||
        !made_alike(sink_.kept_version(item), made(item))) {
        from = 0;
    }
    if (from == 0 || !segment.key)
        return from;
    std::optional<std::array<std::uint8_t, 16>> last;
    if (from % 16 == 0) {
        if (const auto kept = sink_.read_kept(item)) {
            last = detail::aes128_cbc_last_block(
                {reinterpret_cast<const std::uint8_t*>(kept->data()), kept->size()},
                keys_.find(segment.key->url)->second, segment.key->iv);
        }
    }
    if (!last)
        return 0;
    iv = *last;
    return from;
}

// The job's counter holds the bytes each piece keeps from before: when the
// sink gives them up (the piece starts over) or keeps more of a failed
// attempt, the counter follows.
// The kept bytes of piece `item` no longer count in flight on their own:
// its answer has come (its own count takes them over), or it ended.
void PieceRun::release_kept(std::size_t item) {
    if (held_.empty() || held_.at(item) == 0)
        return;
    end_track_flight(*context_.progress, piece(item).number / kTrackStride, piece(item).is_init,
                     held_[item], piece(item).segment->micros);
    held_[item] = 0;
}

void PieceRun::recount_kept(std::size_t item) {
    Attempt& a = *attempts_.at(item);
    const std::uint64_t now = sink_.kept(item);
    if (now < a.kept) {
        take_back(*context_.progress, a.kept - now);
    } else {
        context_.progress->bytes_done.fetch_add(now - a.kept);
    }
    a.kept = now;
}

bool PieceRun::on_head(std::size_t item, const http::Response& head) {
    Attempt& a = *attempts_.at(item);
    a.head_seen = true;
    const auto& range = piece(item).segment->byte_range;
    bool go_on = false;
    if (a.from > 0) {
        const std::uint64_t asked = (range ? range->offset : 0) + a.from;
        const auto content_range = head.header("content-range");
        const ResumedHead resumed{
            .status = head.status,
            .content_range = content_range.has_value(),
            .starts_at_asked = content_range_starts_at(content_range, asked),
            .last = content_range_end(content_range).first,
            .version = version_of(head, {}),
        };
        const ResumedAnswer answer = judge_resumed_answer(
            sink_.kept_version(item), resumed, range.has_value(), !range || range->offset == 0);
        if (answer == ResumedAnswer::start_over) {
            a.start_over = true;
            return false;
        }
        go_on = answer == ResumedAnswer::go_on;
        if (answer == ResumedAnswer::whole) {
            // The whole kept version again: the piece starts over with it.
            a.from = 0;
            a.expected = range ? std::optional(range->length) : std::nullopt;
            a.bound = range ? range->length : kMaxUnrangedPieceBytes;
            if (a.decryptor) {
                const StreamKey& key = *piece(item).segment->key;
                a.decryptor = std::make_unique<detail::Aes128CbcDecryptor>(
                    keys_.find(key.url)->second, key.iv);
            }
        }
    }
    if (head.status < 200 || head.status > 299) {
        a.error = DownloadError::from_status(head.status);
        if (a.error->kind() == DownloadErrorKind::http_status)
            a.error = std::move(*a.error).at(piece_place(piece(item)));
        return false;
    }
    if (go_on) {
        if (!range) {
            if (const auto stated = head.content_length())
                a.bound = std::min(a.bound, *stated);
        }
    } else if (range) {
        // Only a 206 that starts where asked carries the range; any other
        // success is the resource from its first byte, which fits a range
        // only when that starts at 0.
        const bool ranged = head.status == 206 &&
                            content_range_starts_at(head.header("content-range"), range->offset);
        if (!ranged && (range->offset != 0 || head.status == 206)) {
            a.error = DownloadError::incomplete(std::string(kNoRangeSupport));
            return false;
        }
    } else if (const auto stated = head.content_length()) {
        a.bound = std::min(a.bound, *stated);
    }
    // A piece that is kept as it comes has the length of its range, or the
    // stated one (a body that ends short or runs on fails the attempt).
    if (a.expected || head.content_length())
        a.length = a.from + a.bound;
    if (!a.decryptor && (a.expected || head.content_length()))
        a.stated = a.from + a.bound;
    a.go_on = go_on;
    if (!go_on)
        a.version = version_of(head, made(item));
    if (!a.chunk)
        a.chunk = sink_.take_chunk();
    // A continued piece goes on after a beginning whose head was judged when
    // it came, in the version this answer proved it still is.
    if (check_ == PieceCheck::media && !go_on) {
        a.check.emplace(!range || range->offset == 0, a.decryptor != nullptr);
        return true;
    }
    return open_sink(item);
}

// The answer is taken: its bytes go to the sink from here on.
bool PieceRun::open_sink(std::size_t item) {
    Attempt& a = *attempts_.at(item);
    release_kept(item);
    auto opened = sink_.open(item, a.stated, a.go_on);
    recount_kept(item);
    if (!opened) {
        a.error = std::move(opened.error());
        return false;
    }
    if (a.go_on && a.from > 0) {
        // The kept beginning is a part of the piece in flight again.
        count_track_flight(*context_.progress, piece(item).number / kTrackStride,
                           piece(item).is_init, a.flight, a.from, piece(item).segment->micros,
                           a.length);
        a.flight += a.from;
    }
    if (!a.go_on)
        sink_.set_version(item, std::move(a.version));
    a.opened = true;
    return true;
}

// Acts on the verdict on the head once there is one: media opens the sink;
// anything else fails the attempt, and none of its bytes is kept. A page,
// a playlist or an empty body in a piece's place is a wrong answer, fetched
// again a few seconds later and then refused for good (the job does not run
// again for it); plaintext that is no media under the piece's key is the
// key's fault, as a bad padding is.
bool PieceRun::judge(std::size_t item) {
    Attempt& a = *attempts_.at(item);
    const auto failed = [&](std::string_view what) {
        a.error = DownloadError::other(std::string(what)).at(piece_place(piece(item)));
        a.wrong_answer = true;
    };
    switch (a.check->verdict()) {
        case detail::HeadVerdict::undecided:
            return true;
        case detail::HeadVerdict::media:
            a.check.reset();
            return open_sink(item);
        case detail::HeadVerdict::empty:
            failed("сервер прислал пустую часть");
            break;
        case detail::HeadVerdict::text:
            failed("сервер прислал текст (страницу или список) вместо видео или звука");
            break;
        case detail::HeadVerdict::foreign:
            failed("сервер прислал не видео и не звук, а данные неизвестного вида");
            break;
        case detail::HeadVerdict::undecryptable:
            a.error = DownloadError::incomplete("сегмент не расшифровывается ключом AES-128");
            break;
    }
    return false;
}

// Plaintext is about to be handed over: an init piece's bytes are searched
// for DRM marks, across the seams of the parts.
void PieceRun::note(Attempt& a, std::size_t item, const char* data, std::size_t size) {
    a.written += size;
    if (a.check)
        a.check->plain({data, size});
    if (piece(item).is_init && !a.marked) {
        a.mark_window.append(data, size);
        a.marked = has_drm_marks(a.mark_window);
        if (a.mark_window.size() > 3)
            a.mark_window.erase(0, a.mark_window.size() - 3);
    }
}

// Hands the gathered plaintext to the sink.
bool PieceRun::flush(std::size_t item) {
    Attempt& a = *attempts_.at(item);
    if (a.check) {
        // A whole chunk came before a verdict: only long leading tags
        // hold one back that far.
        a.check->settle();
        if (!judge(item))
            return false;
    }
    if (a.fill == 0)
        return true;
    auto next = sink_.put(item, std::move(a.chunk), a.fill);
    a.fill = 0;
    if (!next) {
        a.error = std::move(next.error());
        return false;
    }
    a.chunk = std::move(*next);
    return true;
}

// Every piece's gathered plaintext goes to the sink, however little. A piece
// whose sink fails ends at its next bytes with that error.
void PieceRun::hand_over_gathered() {
    for (auto& [item, a] : attempts_) {
        if (a->opened && !a->error)
            (void)flush(item);
    }
}

// Gathers plaintext, handing it over a whole chunk at a time.
bool PieceRun::store(std::size_t item, const std::uint8_t* data, std::size_t size) {
    Attempt& a = *attempts_.at(item);
    while (size > 0) {
        if (a.fill == kPieceChunkBytes && !flush(item))
            return false;
        const std::size_t n = std::min(size, kPieceChunkBytes - a.fill);
        char* at = a.chunk.get() + a.fill;
        std::memcpy(at, data, n);
        note(a, item, at, n);
        a.fill += n;
        data += n;
        size -= n;
    }
    return true;
}

// Decrypts straight into the chunk: no copy of the ciphertext is kept.
bool PieceRun::decrypt(std::size_t item, const std::uint8_t* data, std::size_t size) {
    Attempt& a = *attempts_.at(item);
    constexpr std::size_t kBlock = 16;
    while (size > 0) {
        // The decryptor may give back up to one block more than it takes.
        if (kPieceChunkBytes - a.fill < 4 * kBlock && !flush(item))
            return false;
        const std::size_t room = kPieceChunkBytes - a.fill - kBlock;
        const std::size_t n = std::min(size, room - room % kBlock);
        auto* at = reinterpret_cast<std::uint8_t*>(a.chunk.get() + a.fill);
        const std::size_t out = a.decryptor->update({data, n}, at);
        note(a, item, reinterpret_cast<const char*>(at), out);
        a.fill += out;
        data += n;
        size -= n;
    }
    return true;
}

// The attempt's bytes are not a piece: the sink drops them (a ".tmp" file
// keeps what it was given, with the gathered rest written after it).
void PieceRun::abandon(std::size_t item, bool remove_file) {
    Attempt& a = *attempts_.at(item);
    if (!a.opened)
        return;
    a.opened = false;
    const std::span<const char> tail(a.chunk.get(), remove_file ? 0 : a.fill);
    sink_.drop(item, tail, remove_file);
    a.fill = 0;
}

bool PieceRun::on_body(std::size_t item, std::string_view data) {
    Attempt& a = *attempts_.at(item);
    if ((!a.opened && !a.check) || a.error)
        return false;
    const std::uint64_t left = a.bound > a.received ? a.bound - a.received : 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left));
    if (n < data.size() && !a.expected) {
        // More than the stated length, or than any piece may be.
        a.error = DownloadError::incomplete("сервер прислал больше данных, чем заявил (" +
                                            std::to_string(a.bound) + " байт)");
        return false;
    }
    if (n == 0) {
        a.complete = true;
        return false;
    }
    // The bytes are taken now and paid for by pausing this connection until
    // the shared limiter's debt is repaid; the other connections go on.
    loop_.pay(item, n);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (a.check)
        a.check->sent(data.substr(0, n));
    if (!(a.decryptor ? decrypt(item, bytes, n) : store(item, bytes, n)))
        return false;
    if (a.check && !judge(item))
        return false;
    a.received += n;
    context_.progress->bytes_done.fetch_add(n);
    count_track_flight(*context_.progress, piece(item).number / kTrackStride, piece(item).is_init,
                       a.flight, n, piece(item).segment->micros, a.length);
    a.counted += n;
    a.flight += n;
    if (a.expected && a.received >= *a.expected) {
        a.complete = true;
        // A longer body (a whole file for a range at 0) is not read on.
        if (n < data.size())
            return false;
    }
    return true;
}

// The rest of one fetch once its transfer has ended: the length checks, the
// padding, the DRM marks and the move onto the piece file.
PieceRun::Outcome PieceRun::complete_attempt(std::size_t item,
                                             Result<http::Response, http::Error> result) {
    Attempt& a = *attempts_.at(item);
    auto download_failed = [&](DownloadError error) -> Outcome {
        if (error.kind() == DownloadErrorKind::stopped && !records_.empty() && a.opened &&
            flush(item)) {
            // Stopped half-way: what it wrote is kept for the next run, and
            // stays counted.
            a.opened = false;
            sink_.keep(item);
            take_back(*context_.progress, a.counted > a.written ? a.counted - a.written : 0);
            return fail(std::move(error));
        }
        take_back(*context_.progress, a.counted);
        abandon(item, false);
        recount_kept(item);
        return fail(std::move(error));
    };
    if (a.error)
        return download_failed(std::move(*a.error));
    if (!result) {
        if (result.error().kind == http::ErrorKind::cancelled)
            return download_failed(DownloadError::stopped());
        if (!(a.complete && result.error().kind == http::ErrorKind::aborted)) {
            return download_failed(download_error_from_transport(result.error()));
        }
    } else if (!a.head_seen) {
        // A final answer without a head of its own (no body callback either).
        if (!on_head(item, *result))
            return download_failed(std::move(*a.error));
    }

    // The held-back last block and its padding.
    std::optional<DownloadError> decrypt_error;
    if (a.decryptor) {
        if (kPieceChunkBytes - a.fill < 16 && !flush(item)) {
            abandon(item, false);
            return fail(std::move(*a.error));
        }
        auto* at = reinterpret_cast<std::uint8_t*>(a.chunk.get() + a.fill);
        if (auto tail = a.decryptor->finish(at)) {
            note(a, item, reinterpret_cast<const char*>(at), *tail);
            a.fill += *tail;
        } else {
            decrypt_error = DownloadError::incomplete("сегмент не расшифровывается ключом AES-128");
        }
    }

    if (a.expected && a.received != *a.expected) {
        return download_failed(DownloadError::network("часть получена не полностью (" +
                                                      std::to_string(a.received) + " из " +
                                                      std::to_string(*a.expected) + " байт)"));
    }
    if (a.check) {
        a.check->end();
        if (!judge(item))
            return download_failed(std::move(*a.error));
    }
    if (a.received == 0)
        return download_failed(DownloadError::network("сервер прислал пустую часть"));
    if (decrypt_error) {
        // Bytes this key does not decrypt are none of the piece's: nothing of
        // it is kept, and its record says so.
        abandon(item, true);
        recount_kept(item);
        return fail(std::move(*decrypt_error));
    }
    if (a.written < a.received)
        take_back(*context_.progress, a.received - a.written);

    if (a.marked) {
        abandon(item, true);
        return fail(DownloadError::drm(core::DrmSystem::unknown));
    }
    if (!flush(item)) {
        abandon(item, false);
        return fail(std::move(*a.error));
    }
    a.opened = false;
    if (auto stored = sink_.complete(item); !stored)
        return fail(std::move(stored.error()));
    return a.from + a.written;
}

// The outcome of one fetch as the end of its attempt: a finished piece is
// stored and counted.
AttemptEnd PieceRun::end_of(std::size_t item, Outcome outcome) {
    release_kept(item);
    bool wrong_answer = false;
    if (auto it = attempts_.find(item); it != attempts_.end()) {
        wrong_answer = it->second->wrong_answer;
        end_track_flight(*context_.progress, piece(item).number / kTrackStride, piece(item).is_init,
                         it->second->flight, piece(item).segment->micros, it->second->length);
        sink_.give_chunk(std::move(it->second->chunk));
        attempts_.erase(it);
    }
    if (!outcome)
        return {std::move(outcome.error()), false, wrong_answer};
    if (!records_.empty()) {
        context_.progress->parts_bytes.fetch_add(*outcome);
        context_.progress->parts_done.fetch_add(1);
        count_track_piece(*context_.progress, piece(item).number / kTrackStride,
                          piece(item).is_init, *outcome, piece(item).segment->micros);
    }
    if (on_piece_)
        on_piece_(item, *outcome);
    return {};
}

std::optional<AttemptEnd> PieceRun::transfer_ended(std::size_t item,
                                                   Result<http::Response, http::Error> result) {
    if (key_fetch_ && key_fetch_->requester() == item)
        return finish_key_fetch(std::move(result));
    if (auto it = attempts_.find(item);
        it != attempts_.end() && it->second->start_over && !context_.token.stop_requested()) {
        // The kept bytes cannot be continued: asked again from the start.
        release_kept(item);
        sink_.start_over(item);
        recount_kept(item);
        end_track_flight(*context_.progress, piece(item).number / kTrackStride, piece(item).is_init,
                         it->second->flight, piece(item).segment->micros, it->second->length);
        sink_.give_chunk(std::move(it->second->chunk));
        it->second = std::make_unique<Attempt>();
        return start_http(item);
    }
    return end_of(item, complete_attempt(item, std::move(result)));
}

// Key requests go one at a time, in the order the pieces asked; a piece whose
// key is cached by then goes straight on to its segment.
void PieceRun::pump_keys() {
    while (!key_fetch_ && !key_waiters_.empty()) {
        const std::size_t front = key_waiters_.front();
        key_waiters_.pop_front();
        const std::optional<AttemptEnd> ended = keys_.contains(piece(front).segment->key->url)
                                                    ? start_http(front)
                                                    : start_key_fetch(front);
        if (ended)
            loop_.end_attempt(front, std::move(*ended));
    }
}

std::optional<AttemptEnd> PieceRun::start_key_fetch(std::size_t item) {
    const StreamPiece& p = piece(item);
    const std::string& key_url = p.segment->key->url;
    if (auto given = detail::inline_key(key_url)) {
        if (!*given)
            return end_of(item, fail(std::move(given->error())));
        keys_.emplace(key_url, **given);
        return start_http(item);
    }
    auto url = checked_link(context_, key_url, "Ключ шифрования");
    if (!url)
        return end_of(item, fail(std::move(url.error())));

    key_fetch_.emplace(item, key_url);
    http::Request request = build_plan_request(context_, *url, p.track->headers);
    key_fetch_->bind(request);
    // A key is text fetched at download time, under the same limit as the
    // playlists.
    if (auto sent = loop_.send(item, std::move(request), context_.text_fetch_limit); !sent) {
        key_fetch_.reset();
        return end_of(item, fail(std::move(sent.error())));
    }
    return std::nullopt;
}

std::optional<AttemptEnd> PieceRun::finish_key_fetch(Result<http::Response, http::Error> result) {
    const std::size_t item = key_fetch_->requester();
    const std::string url = key_fetch_->url();
    auto key = key_fetch_->key(result);
    key_fetch_.reset();
    std::optional<AttemptEnd> ended;
    if (!key) {
        ended = end_of(item, fail(std::move(key.error())));
    } else {
        keys_.emplace(url, *key);
        ended = start_http(item);
    }
    pump_keys();
    return ended;
}

// The pieces of `tracks`, track by track, with their files in `work_dir`;
// `counts` gets each track's number of pieces.
Result<std::vector<StreamPiece>, DownloadError> list_pieces(std::span<const StreamTrack> tracks,
                                                            const std::filesystem::path& work_dir,
                                                            std::vector<std::uint64_t>& counts) {
    std::vector<StreamPiece> pieces;
    const auto too_many = [] { return fail(DownloadError::other("Слишком много сегментов")); };
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const StreamTrack& track = tracks[t];
        counts.push_back(track.piece_count());
        if (t > std::numeric_limits<std::uint32_t>::max() / kTrackStride)
            return too_many();
        const auto base = static_cast<std::uint32_t>(t) * kTrackStride;
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            if (k > std::numeric_limits<std::uint32_t>::max() - base)
                return too_many();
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
    return pieces;
}

}  // namespace

Result<std::uint64_t, DownloadError> fetch_segment(const JobContext& context,
                                                   const StreamPiece& piece, KeyCache& keys,
                                                   FileOps& files) {
    std::optional<std::uint64_t> size;
    const std::size_t queue[] = {0};
    PieceSink sink(files, {&piece, 1}, false, nullptr);
    PieceRun run(context, {&piece, 1}, {}, keys, sink, 1,
                 [&](std::size_t, std::uint64_t n) { size = n; });
    auto ran = run.run(queue, 1);
    (void)sink.finish(false);
    if (!ran)
        return fail(std::move(ran.error()));
    if (!size)
        return fail(DownloadError::stopped());
    return *size;
}

Status<DownloadError> download_stream(const JobContext& context,
                                      std::span<const StreamTrack> tracks,
                                      const std::filesystem::path& work_dir, FileOps& files,
                                      bool join_as_done, PieceCheck check) {
    core::JobProgress& progress = *context.progress;
    progress.set_stage(core::JobStage::download);
    progress.stage_done.store(0);
    progress.stage_total.store(0);
    {
        std::error_code ec;
        std::filesystem::create_directories(work_dir, ec);
        if (ec)
            return fail(io_error(ec));
    }
    std::vector<std::uint64_t> counts;
    auto pieces = list_pieces(tracks, work_dir, counts);
    if (!pieces)
        return fail(std::move(pieces.error()));
    auto saved = context.repository->segments(context.task_id);
    if (!saved)
        return fail(DownloadError::database(std::move(saved.error())));
    LeftBehind left = detail::gather_left(std::move(*saved), *pieces, tracks, work_dir);
    left.grows_only_at_end = detail::writes_on(left) && files.grows_only_at_end(work_dir);
    StreamResumePlan plan = plan_stream_resume(left, *pieces, counts, join_as_done);
    if (auto applied = detail::apply_resume(context, files, plan, *pieces, tracks, work_dir);
        !applied)
        return applied;

    std::vector<TrackPlan> plans;
    for (const StreamTrack& track : tracks)
        plans.push_back(track_plan(track));
    begin_track_counts(progress, plans);
    std::uint64_t parts_done = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t started = 0;
    std::optional<std::uint64_t> bytes_total = 0;
    // What the stored records keep of each piece: all of it, or the
    // beginning of a piece stopped half-way.
    std::vector<std::uint64_t> lasting(pieces->size(), 0);
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        const StreamPiece& piece = (*pieces)[i];
        const PieceResume& p = plan.pieces[i];
        const auto& range = piece.segment->byte_range;
        bytes_total =
            range && bytes_total ? std::optional(*bytes_total + range->length) : std::nullopt;
        lasting[i] = p.whole ? p.size : p.kept;
        if (!p.whole) {
            started += p.kept;
            continue;
        }
        ++parts_done;
        bytes_done += p.size;
        count_track_piece(progress, piece.number / kTrackStride, piece.is_init, p.size,
                          piece.segment->micros);
    }
    progress.parts_total.store(pieces->size());
    progress.parts_done.store(parts_done);
    progress.parts_bytes.store(bytes_done);
    progress.bytes_total.store(bytes_total.value_or(~std::uint64_t{0}));
    progress.bytes_done.store(bytes_done + started);
    progress.kept_bytes.store(core::JobProgress::kUnknownBytes);

    // A piece's record is stored once its bytes are on disk.
    const std::vector<core::SegmentRecord> fresh = fresh_segment_records(*pieces);
    PieceSink sink(files, *pieces, join_as_done,
                   [&](std::size_t index, std::uint64_t size, bool done) {
                       core::SegmentRecord record = fresh[index];
                       record.bytes_done = size;
                       record.done = done;
                       with_store_retry(context, record);
                       lasting[index] = size;
                   });
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        if (!plan.pieces[i].whole && plan.pieces[i].kept > 0)
            sink.resume_from(i, plan.pieces[i].kept, plan.pieces[i].note);
    }
    if (join_as_done) {
        std::size_t end = 0;
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            end += counts[t];
            sink.add_track(end, track_joining_path(work_dir, t, tracks[t].extension));
        }
        end = 0;
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            end += counts[t];
            const TrackResume& track = plan.tracks[t];
            sink.set_track(t, track.first_missing, track.whole_bytes);
            for (std::size_t i = track.first_missing; i < end; ++i) {
                if (plan.pieces[i].whole) {
                    sink.mark_ready(i, plan.pieces[i].size);
                } else if (plan.pieces[i].stale) {
                    sink.mark_stale(i);
                }
            }
            if (auto appended = sink.advance(t); !appended) {
                (void)sink.finish(false);
                return appended;
            }
        }
    }

    KeyCache keys;
    PieceRun run(context, *pieces, fresh, keys, sink, kMaxTries, nullptr, check);
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        if (!plan.pieces[i].whole && plan.pieces[i].kept > 0)
            run.hold_kept(i, plan.pieces[i].kept);
    }
    auto ran = run.run(plan.queue, context.connections);
    auto finished = sink.finish(ran.has_value());
    if (!ran || !finished) {
        // What the next run finds is all the stopped run has: the figure
        // shown and stored counts nothing more.
        std::uint64_t kept = 0;
        for (const std::uint64_t n : lasting)
            kept += n;
        progress.bytes_done.store(kept);
        progress.kept_bytes.store(kept);
    }
    if (!ran)
        return ran;
    return finished;
}

}  // namespace rurov::download
