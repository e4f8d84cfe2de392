/*
 * Turns a byte stream into frames and back: four length bytes, lowest first, then the body.
 * FdStream does the system calls on descriptors, and polls before blocking ones so that a deadline
 * or the stop descriptor can end them. FrameReader keeps a half-read frame in its members, so a
 * read that ran out of data goes on at the next call; read_frame uses a fresh reader for one
 * blocking read. I/O failures that end a frame become ProtocolError, mostly of kind channel with
 * the text kept, because the handshake later recognises a timeout by that text.
 */
#include "rurov/protocol/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "rurov/platform/os_error.hpp"

namespace rurov::protocol {

std::string ProtocolError::text() const {
    switch (kind) {
        case Kind::too_large:
            return "Сообщение длиннее " + std::to_string(kMaxFrame) + " байт";
        case Kind::unexpected_eof:
            return "Обрыв посреди сообщения";
        case Kind::bad_message:
            return "Некорректное сообщение: " + detail;
        case Kind::version:
            return "Версия протокола " + std::to_string(version) + " не поддерживается";
        case Kind::bad_url:
            return "Недопустимая ссылка: " + detail;
        case Kind::not_allowed:
            return "Этот тип сообщения не принимается от расширения";
        case Kind::channel:
            return "Ошибка канала: " + detail;
        case Kind::auth:
            return "Не удалось подтвердить подлинность соединения";
    }
    // Reached only by a kind without a case above.
    return {};
}

// ---------------------------------------------------------------------------

namespace {

// The frame loops branch on two of these kinds: an interrupted call is repeated, and would_block
// makes FrameReader pause. Other codes keep IoError's default kind. The errno value comes in as an
// argument, so nothing called in here can change it.
IoError os_io_error(int code) {
    IoError e;
    e.text = platform::OsError{code}.message();
    if (code == EINTR)
        e.kind = IoError::Kind::interrupted;
    else if (code == EAGAIN || code == EWOULDBLOCK)
        e.kind = IoError::Kind::would_block;
    return e;
}

// A failed fstat counts as "not a socket"; read_some then calls read, which reports the
// descriptor's own error.
bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Returns when the descriptor is ready, the deadline has passed or a stop is signalled. With
// neither a deadline nor a stop descriptor there is nothing to watch, and the caller's own system
// call does the blocking. The stop descriptor is polled but not read here, so it stays readable
// and ends later waits too.
Result<void, IoError> FdStream::wait(int fd, short events) const {
    if (!deadline_ && stop_fd_ < 0)
        return {};
    for (;;) {
        int timeout_ms = -1;
        if (deadline_) {
            // Rounded up: 0.4 ms left gives a timeout of 1 ms, where rounding down would give 0
            // and report the timeout too early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0)
                return fail(IoError{IoError::Kind::timed_out, std::string(kTimedOutText)});
            // The cap keeps the value within int. A deadline 150 s away is waited for in turns of
            // about 60, 60 and 30 s, since a poll that returns 0 only starts the loop again.
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd fds[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_io_error(errno));
        }
        if (n == 0)
            continue;  // the loop re-checks the deadline
        // Tested before the result is taken as readiness, so a stop wins when both descriptors are
        // ready.
        if (stop_fd_ >= 0 && (fds[1].revents & POLLIN) != 0)
            return fail(IoError{IoError::Kind::other, std::string(kStoppedText)});
        return {};  // ready, or an error/hang-up the call itself will report
    }
}

Result<std::size_t, IoError> FdStream::read_some(std::span<std::byte> into) {
    // Non-blocking reads skip the wait, so neither the deadline nor the stop descriptor applies to
    // them.
    if (!nonblocking_reads_) {
        auto ready = wait(read_fd_, POLLIN);
        if (!ready)
            return fail(std::move(ready.error()));
    }
    ssize_t n = 0;
    // MSG_DONTWAIT affects this one call and leaves the descriptor's flags alone. Pipes and files
    // refuse recv with ENOTSOCK and are read with read instead.
    if (nonblocking_reads_ || is_socket(read_fd_)) {
        n = ::recv(read_fd_, into.data(), into.size(), nonblocking_reads_ ? MSG_DONTWAIT : 0);
        if (n < 0 && errno == ENOTSOCK)
            n = ::read(read_fd_, into.data(), into.size());
    } else {
        n = ::read(read_fd_, into.data(), into.size());
    }
    // Zero bytes means end of stream, so FrameReader sees a reset between frames as a normal end
    // and one inside a frame as unexpected_eof.
    if (n < 0 && errno == ECONNRESET && reset_is_end_)
        return std::size_t{0};
    if (n < 0)
        return fail(os_io_error(errno));
    return static_cast<std::size_t>(n);
}

Result<std::size_t, IoError> FdStream::write_some(std::span<const std::byte> bytes) {
    auto ready = wait(write_fd_, POLLOUT);
    if (!ready)
        return fail(std::move(ready.error()));
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    ssize_t n = ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(write_fd_, bytes.data(), bytes.size());
    if (n < 0)
        return fail(os_io_error(errno));
    // May be less than was offered; write_frame loops over the rest.
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------

void FrameReader::reset() {
    // The bytes in header_ can stay, as header_len_ says how many of them count.
    header_len_ = 0;
    have_length_ = false;
    length_ = 0;
    body_ = {};
}

// nullopt means no data for now: progress is kept, and the next call must get the same source.
// Every other return has reset the reader, ready for a new frame.
std::optional<Result<FrameOutcome, ProtocolError>> FrameReader::read(ByteSource& source) {
    using Out = Result<FrameOutcome, ProtocolError>;
    while (header_len_ < 4) {
        auto got = source.read_some(std::span<std::byte>(header_ + header_len_, 4 - header_len_));
        if (!got) {
            if (got.error().kind == IoError::Kind::would_block)
                return std::nullopt;
            if (got.error().kind == IoError::Kind::interrupted)
                continue;
            reset();
            return Out(fail(ProtocolError::channel(std::move(got.error().text))));
        }
        if (*got == 0) {
            // Noted before reset() clears the count. An end after 0 header bytes is a clean end
            // and gives an empty outcome; after 1 to 3 bytes the frame was cut off.
            const bool begun = header_len_ > 0;
            reset();
            if (begun)
                return Out(fail(ProtocolError::unexpected_eof()));
            return Out(FrameOutcome());
        }
        header_len_ += *got;
    }
    if (!have_length_) {
        // Lowest byte first: 2C 01 00 00 is 0x2C + (1 << 8) = 300.
        const std::uint32_t n = std::to_integer<std::uint32_t>(header_[0]) |
                                (std::to_integer<std::uint32_t>(header_[1]) << 8) |
                                (std::to_integer<std::uint32_t>(header_[2]) << 16) |
                                (std::to_integer<std::uint32_t>(header_[3]) << 24);
        // Checked on the header alone: an oversize announcement costs nothing.
        if (n > kMaxFrame) {
            // The announced body is still unread, so the stream no longer stands at the start of a
            // frame.
            reset();
            return Out(fail(ProtocolError::too_large()));
        }
        if (n > limit_) {
            reset();
            // Not moved, so the member is still there to refuse a later frame.
            return Out(fail(over_limit_));
        }
        length_ = n;
        have_length_ = true;
    }
    try {
        return read_body(source);
    } catch (const std::bad_alloc&) {
        // Gives up the partial body and reports lack of memory as a channel failure instead of
        // letting the exception out.
        reset();
        return Out(fail(ProtocolError::channel(platform::OsError{ENOMEM}.message())));
    }
}

std::optional<Result<FrameOutcome, ProtocolError>> FrameReader::read_body(ByteSource& source) {
    using Out = Result<FrameOutcome, ProtocolError>;
    // Read into a buffer of our own and append what came: the body's memory
    // follows the bytes received (at most about twice them), and a header
    // alone costs nothing.
    std::array<std::byte, 16 * 1024> chunk;
    while (body_.size() < length_) {
        // Never asks for more than this frame still needs, so the next frame's bytes stay in the
        // source.
        const std::size_t want = std::min(length_ - body_.size(), chunk.size());
        auto got = source.read_some(std::span<std::byte>(chunk.data(), want));
        if (!got) {
            if (got.error().kind == IoError::Kind::would_block)
                return std::nullopt;
            if (got.error().kind == IoError::Kind::interrupted)
                continue;
            // A source may report its end as an error as well as by zero bytes; inside a body both
            // mean a cut-off frame.
            const bool eof = got.error().kind == IoError::Kind::unexpected_eof;
            std::string text = std::move(got.error().text);
            reset();
            if (eof)
                return Out(fail(ProtocolError::unexpected_eof()));
            return Out(fail(ProtocolError::channel(std::move(text))));
        }
        if (*got == 0) {
            reset();
            return Out(fail(ProtocolError::unexpected_eof()));
        }
        // Once half has come, the rest is sure to be worth its room.
        if (body_.capacity() - body_.size() < *got && body_.size() * 2 >= length_)
            body_.reserve(length_);
        // For a 100000-byte body the exact reserve above cannot happen before 50000 bytes have
        // arrived; until then insert grows the buffer by itself.
        body_.insert(body_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    // A length of 0 skips the loop and yields a present but empty frame, which differs from the
    // empty outcome at the end of the stream.
    Frame done = std::move(body_);
    reset();
    return Out(FrameOutcome(std::move(done)));
}

Result<FrameOutcome, ProtocolError> read_frame(ByteSource& source, std::size_t limit,
                                               ProtocolError over_limit) {
    // The reader can be dropped afterwards because it takes no bytes past its frame.
    FrameReader reader(limit, std::move(over_limit));
    if (auto out = reader.read(source))
        return std::move(*out);
    // Only a non-blocking source stops early; on a blocking read that is a fault.
    return fail(ProtocolError::channel("no data on a blocking read"));
}

Result<void, ProtocolError> write_frame(ByteSink& sink, std::span<const std::byte> body) {
    if (body.size() > kMaxFrame)
        return fail(ProtocolError::too_large());
    // The size check comes first, so the cast loses nothing as long as kMaxFrame fits in 32 bits.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::byte> buffer(body.size() + 4);
    buffer[0] = static_cast<std::byte>(n & 0xFF);
    buffer[1] = static_cast<std::byte>((n >> 8) & 0xFF);
    buffer[2] = static_cast<std::byte>((n >> 16) & 0xFF);
    buffer[3] = static_cast<std::byte>((n >> 24) & 0xFF);
    // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!body.empty())
        std::memcpy(buffer.data() + 4, body.data(), body.size());
    std::size_t done = 0;
    while (done < buffer.size()) {
        // Continues after a partial write: if 60 of 104 bytes were taken, the next call offers the
        // last 44.
        auto put = sink.write_some(std::span<const std::byte>(buffer).subspan(done));
        if (!put) {
            if (put.error().kind == IoError::Kind::interrupted)
                continue;
            return fail(ProtocolError::channel(std::move(put.error().text)));
        }
        // Without this a sink that takes nothing would keep the loop running forever.
        if (*put == 0)
            return fail(ProtocolError::channel("the stream accepted no bytes"));
        done += *put;
    }
    auto flushed = sink.flush();
    if (!flushed)
        return fail(ProtocolError::channel(std::move(flushed.error().text)));
    return {};
}

Result<void, ProtocolError> write_frame(ByteSink& sink, std::string_view body) {
    return write_frame(sink, as_bytes(body));
}

}  // namespace rurov::protocol
