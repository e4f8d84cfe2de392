#pragma once

// Frames: the unit of everything the desktop program, rurov-host and the
// browser exchange. A frame is a 4-byte little-endian body length followed by
// that many body bytes; no magic, no terminator. Bodies longer than kMaxFrame
// are refused on both sides, before anything is allocated or read.
//
// The readers here never read ahead: a header is asked for only the bytes it
// still misses, a body only the bytes it still misses, so the stream stands
// exactly at the next frame afterwards (the host hands its standard input on
// after the first frame and relies on that).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::protocol {

// Largest body a frame may carry: 1 MiB.
inline constexpr std::size_t kMaxFrame = 1'048'576;

// Failures of the protocol layer, in the order their wire codes are chosen by.
struct ProtocolError {
    enum class Kind : std::uint8_t {
        too_large,
        unexpected_eof,
        bad_message,  // detail: the reader's description
        version,      // version: the received `v`
        bad_url,      // detail: the link (cut) or the parser's text
        not_allowed,
        channel,  // detail: the I/O error's text
        auth,
    };

    Kind kind = Kind::channel;
    std::string detail;
    std::uint32_t version = 0;

    [[nodiscard]] static ProtocolError too_large() { return {Kind::too_large, {}, 0}; }
    [[nodiscard]] static ProtocolError unexpected_eof() { return {Kind::unexpected_eof, {}, 0}; }
    [[nodiscard]] static ProtocolError bad_message(std::string d) {
        return {Kind::bad_message, std::move(d), 0};
    }
    [[nodiscard]] static ProtocolError unsupported_version(std::uint32_t v) {
        return {Kind::version, {}, v};
    }
    [[nodiscard]] static ProtocolError bad_url(std::string d) {
        return {Kind::bad_url, std::move(d), 0};
    }
    [[nodiscard]] static ProtocolError not_allowed() { return {Kind::not_allowed, {}, 0}; }
    [[nodiscard]] static ProtocolError channel(std::string d) {
        return {Kind::channel, std::move(d), 0};
    }
    [[nodiscard]] static ProtocolError auth() { return {Kind::auth, {}, 0}; }

    // The Russian text the user sees, e.g. "Сообщение длиннее 1048576 байт".
    [[nodiscard]] std::string text() const;

    bool operator==(const ProtocolError&) const = default;
};

// ---------------------------------------------------------------------------
// Byte streams

// An I/O failure of a stream, with the system's text ("... (os error N)").
struct IoError {
    enum class Kind : std::uint8_t {
        interrupted,     // the call was interrupted; repeat it
        would_block,     // a non-blocking source has nothing now
        timed_out,       // the stream's deadline passed
        unexpected_eof,  // the stream ended where data was required
        other,
    };
    Kind kind = Kind::other;
    std::string text;
};

// The texts of FdStream's own failures, as they reach a Channel error.
inline constexpr std::string_view kTimedOutText = "the deadline passed";
inline constexpr std::string_view kStoppedText = "the connection was stopped";

// Something frames are read from: a socket, a pipe, standard input, a test buffer.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `into.size()` bytes (never more); 0 means the end of the stream.
    [[nodiscard]] virtual Result<std::size_t, IoError> read_some(std::span<std::byte> into) = 0;
};

// Something frames are written to.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes some of `bytes`; returns how many were accepted.
    [[nodiscard]] virtual Result<std::size_t, IoError> write_some(
        std::span<const std::byte> bytes) = 0;
    // Hands everything accepted so far to the operating system.
    [[nodiscard]] virtual Result<void, IoError> flush() { return {}; }
};

// Both directions of one descriptor (a connected socket, or stdin/stdout as a
// pair of descriptors). The descriptors are borrowed, not owned.
//
// With a deadline, every read and write first waits (poll) at most until it,
// and fails with TimedOut (timed_out_text) once it has passed; a wait also
// ends, with stopped_text, when `stop_fd` (an eventfd or pipe end) becomes
// readable. Without a deadline and stop_fd the calls block.
class FdStream final : public ByteSource, public ByteSink {
  public:
    using Clock = std::chrono::steady_clock;

    FdStream(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    explicit FdStream(int fd) : FdStream(fd, fd) {}

    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
    void set_stop_fd(int fd) { stop_fd_ = fd; }
    // Reads do not wait: an empty socket gives would_block (for poll loops).
    void set_nonblocking_reads(bool on) { nonblocking_reads_ = on; }
    // A connection reset by the peer reads as the end of the stream (the
    // peer closed with data of ours unread), not as a failure.
    void set_reset_is_end(bool on) { reset_is_end_ = on; }

    Result<std::size_t, IoError> read_some(std::span<std::byte> into) override;
    Result<std::size_t, IoError> write_some(std::span<const std::byte> bytes) override;

  private:
    // Waits until `fd` is ready for `events` or the deadline / stop comes.
    [[nodiscard]] Result<void, IoError> wait(int fd, short events) const;

    int read_fd_ = -1;
    int write_fd_ = -1;
    int stop_fd_ = -1;
    bool nonblocking_reads_ = false;
    bool reset_is_end_ = false;
    std::optional<Clock::time_point> deadline_;
};

// ---------------------------------------------------------------------------
// Reading and writing frames

using Frame = std::vector<std::byte>;
// A frame, or none when the stream ended cleanly before a frame began.
using FrameOutcome = std::optional<Frame>;

// A frame read that can stop when its source has nothing yet (would_block) and
// carry on later from where it stood: the header bytes received, the length
// and the partly filled body stay here. One FrameReader reads one stream.
//
// The body's memory grows with the bytes that arrive (about twice what has
// come at most), never with what the header announces, so a header alone
// costs nothing. Running out of memory is a Channel error.
class FrameReader {
  public:
    // Bodies up to `limit` bytes (at most MAX_FRAME). A header announcing more
    // than kMaxFrame is TooLarge; more than `limit` but not more than
    // MAX_FRAME is `over_limit`. Both are decided on the header alone.
    explicit FrameReader(std::size_t limit = kMaxFrame,
                         ProtocolError over_limit = ProtocolError::too_large())
        : limit_(std::min(limit, kMaxFrame)), over_limit_(std::move(over_limit)) {}

    // Reads on until a frame is complete, the stream ends, or fails.
    // nullopt: the source would block; call again when it is readable.
    // After an error the stream is out of step; read nothing more from it.
    [[nodiscard]] std::optional<Result<FrameOutcome, ProtocolError>> read(ByteSource& source);

    // Whether a frame has begun (some header byte arrived) and is not finished.
    [[nodiscard]] bool in_progress() const { return header_len_ > 0; }
    // The memory the unfinished body holds now, in bytes.
    [[nodiscard]] std::size_t held_bytes() const { return body_.capacity(); }

  private:
    void reset();
    [[nodiscard]] std::optional<Result<FrameOutcome, ProtocolError>> read_body(ByteSource& source);

    std::size_t limit_;
    ProtocolError over_limit_;
    std::byte header_[4]{};
    std::size_t header_len_ = 0;
    bool have_length_ = false;
    std::size_t length_ = 0;  // announced by the header
    Frame body_;              // the bytes of the body received so far
};

// Reads one whole frame from a blocking source (see FrameReader for the limit).
[[nodiscard]] Result<FrameOutcome, ProtocolError> read_frame(
    ByteSource& source, std::size_t limit = kMaxFrame,
    ProtocolError over_limit = ProtocolError::too_large());

// Writes `body` as one frame and flushes. TooLarge (nothing written) above MAX_FRAME.
[[nodiscard]] Result<void, ProtocolError> write_frame(ByteSink& sink,
                                                      std::span<const std::byte> body);
[[nodiscard]] Result<void, ProtocolError> write_frame(ByteSink& sink, std::string_view body);

// Bytes of a text, without copying.
[[nodiscard]] inline std::span<const std::byte> as_bytes(std::string_view s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
[[nodiscard]] inline std::string_view as_text(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace rurov::protocol
