/*
 * Checks the framing of messages, a four-byte little-endian length followed by the body, and the
 * texts and codes of protocol errors. In-memory sources and sinks control how many bytes each call
 * moves, and a real socket pair covers the reset case. The reading tests tell apart three results:
 * a frame, a clean end of the stream and an error. Several also check how much was consumed or
 * held, because a reader must not take bytes of the next frame or trust an announced length with
 * memory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "rurov/platform/unique_fd.hpp"

#include "rurov/protocol/frame.hpp"
#include "rurov/protocol/message.hpp"
#include "streams.hpp"

namespace rurov::protocol {
namespace {

using testing::bytes;
using testing::CollectSink;
using testing::PieceSource;

// The announced length and the real body size are separate, so with_header(5, 3) makes a frame cut
// short by two bytes.
std::vector<std::byte> with_header(std::uint32_t n, std::size_t body_bytes) {
    // Lowest byte first: 1000 is 0x3E8 and becomes E8 03 00 00.
    std::vector<std::byte> out =
        bytes({int(n & 0xFF), int((n >> 8) & 0xFF), int((n >> 16) & 0xFF), int(n >> 24)});
    out.resize(4 + body_bytes, std::byte{'x'});
    return out;
}

// A non-blocking source that holds `data` but gives only its first
// `available` bytes, then would block.
struct DrySource final : ByteSource {
    std::vector<std::byte> data;
    std::size_t pos = 0;
    std::size_t available = 0;
    Result<std::size_t, IoError> read_some(std::span<std::byte> into) override {
        // The stop is at `available`, not at the end of `data`, so a test can raise it and let the
        // same source go on. It must not exceed data.size().
        if (pos >= available)
            return fail(IoError{IoError::Kind::would_block, "again"});
        const std::size_t n = std::min(into.size(), available - pos);
        std::memcpy(into.data(), data.data() + pos, n);
        pos += n;
        return n;
    }
};

TEST(Frame, ReadOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::byte> input;
        std::size_t piece;
        std::optional<ProtocolError::Kind> error;  // nullopt: a frame or no frame
        // The stream ended before the first header byte. This differs from a zero-length frame,
        // which has a value of size 0.
        bool no_frame;
        std::size_t body_size;
    };
    // The bytes 0, 0, 0, 0x80 are 2147483648 when unsigned. Taken as a signed 32-bit number they
    // would be negative and pass a check for "greater than the limit".
    const std::vector<Case> cases = {
        {"empty stream", {}, 0, std::nullopt, true, 0},
        {"zero-length frame", bytes({0, 0, 0, 0}), 0, std::nullopt, false, 0},
        {"two header bytes", bytes({5, 0}), 0, ProtocolError::Kind::unexpected_eof, false, 0},
        {"body cut short", with_header(5, 3), 0, ProtocolError::Kind::unexpected_eof, false, 0},
        {"byte by byte", with_header(5, 5), 1, std::nullopt, false, 5},
        {"body in pieces", with_header(1000, 1000), 7, std::nullopt, false, 1000},
        {"exactly the limit", with_header(1'048'576, 1'048'576), 0, std::nullopt, false, 1'048'576},
        {"2^31 is not negative", bytes({0, 0, 0, 0x80}), 0, ProtocolError::Kind::too_large, false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PieceSource src(c.input, c.piece);
        auto got = read_frame(src);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        if (c.no_frame) {
            EXPECT_FALSE(got->has_value());
        } else {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->size(), c.body_size);
        }
    }
}

TEST(Frame, OverLimitIsRefusedBeforeAnyBodyByte) {
    // One more than the limit of 1048576. Ten body bytes are on offer, so a count of 4 shows that
    // the header alone decided.
    auto input = with_header(1'048'577, 10);
    PieceSource src(input);
    auto got = read_frame(src);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ProtocolError::Kind::too_large);
    EXPECT_EQ(src.consumed(), 4u);
}

TEST(Frame, ReadsNoByteOfTheNextFrame) {
    auto input = with_header(3, 3);
    auto second = with_header(2, 2);
    input.insert(input.end(), second.begin(), second.end());
    PieceSource src(input);
    auto first = read_frame(src);
    ASSERT_TRUE(first);
    // Four header bytes and three of the body; a reader that buffered ahead would have taken part
    // of the second frame.
    EXPECT_EQ(src.consumed(), 7u);
    auto next = read_frame(src);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->size(), 2u);
}

TEST(Frame, IoErrors) {
    {
        PieceSource src(with_header(5, 5));
        src.push_error({IoError::Kind::other, "Connection reset by peer (os error 104)"});
        auto got = read_frame(src);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProtocolError::channel("Connection reset by peer (os error 104)"));
        EXPECT_EQ(got.error().text(), "Ошибка канала: Connection reset by peer (os error 104)");
    }
    {
        // An interrupted call is repeated.
        PieceSource src(with_header(2, 2), 1);
        src.push_error({IoError::Kind::interrupted, "Interrupted system call (os error 4)"});
        EXPECT_TRUE(read_frame(src));
    }
}

TEST(Frame, PausedReadKeepsItsBytes) {
    // A non-blocking source that runs dry in the middle of a frame.
    DrySource src;
    src.data = with_header(4, 4);
    FrameReader reader;
    // 2 and 3 stop inside the header, 5 and 7 inside the body after one and three of its bytes.
    // The same reader must be used throughout, since it holds what has arrived.
    for (std::size_t avail : {2u, 3u, 5u, 7u}) {
        src.available = avail;
        EXPECT_FALSE(reader.read(src).has_value());
        EXPECT_TRUE(reader.in_progress());
    }
    src.available = 8;
    auto got = reader.read(src);
    ASSERT_TRUE(got && *got);
    // The three layers are: a result is ready rather than waiting for bytes, that result is not an
    // error, and it holds a frame rather than the end of the stream.
    EXPECT_EQ(***got, bytes("xxxx"));
    EXPECT_FALSE(reader.in_progress());
}

TEST(Frame, BodyMemoryFollowsTheBytesThatArrive) {
    // A header announcing the largest body, then only a few of its bytes.
    DrySource src;
    src.data = with_header(kMaxFrame, kMaxFrame);
    FrameReader reader;
    struct Step {
        std::size_t available;
        std::size_t most_held;
    };
    // The bound is twice the body bytes received plus 8192, and zero for a bare header. With
    // 100004 bytes available, 100000 belong to the body and at most 208192 may be held, far less
    // than the 1048576 announced.
    for (const Step& step : {Step{4, 0}, Step{14, 8192}, Step{4 + 100'000, 2 * 100'000 + 8192}}) {
        src.available = step.available;
        EXPECT_FALSE(reader.read(src).has_value());
        EXPECT_LE(reader.held_bytes(), step.most_held) << step.available;
    }
    src.available = src.data.size();
    auto got = reader.read(src);
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ((**got)->size(), kMaxFrame);
    // The finished body is handed over and the reader keeps none of it.
    EXPECT_EQ(reader.held_bytes(), 0u);
}

TEST(Frame, ReaderWithASmallerLimitRefusesByTheHeader) {
    struct Case {
        std::uint32_t announced;
        std::optional<ProtocolError> error;
    };
    // With a limit of 32, length 33 gets the error given to the reader. Past the general limit of
    // 1048576 the answer is too_large, whatever the reader was given.
    const std::vector<Case> cases = {
        {32, std::nullopt},
        {33, ProtocolError::auth()},
        {1'000'000, ProtocolError::auth()},
        {1'048'577, ProtocolError::too_large()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        PieceSource src(with_header(c.announced, std::min<std::size_t>(c.announced, 2'000'000)));
        FrameReader reader(32, ProtocolError::auth());
        auto got = reader.read(src);
        ASSERT_TRUE(got);
        if (c.error) {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error(), *c.error);
            EXPECT_EQ(src.consumed(), 4u);
        } else {
            ASSERT_TRUE(*got);
            // Four header bytes plus the 32 of the body.
            EXPECT_EQ(src.consumed(), 36u);
        }
    }
}

TEST(Frame, ResetCanBeTheEndOfTheStream) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    // We send something the peer never reads; its close then resets us.
    FdStream plain(mine.get());
    ASSERT_TRUE(write_frame(plain, "unread"));
    theirs.reset();
    auto got = read_frame(plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProtocolError::channel("Connection reset by peer (os error 104)"));

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // This replaces the descriptor that `plain` was made from, so the second half needs a stream
    // of its own.
    mine.reset(pair[0]);
    theirs.reset(pair[1]);
    FdStream ending(mine.get());
    // The same reset now reads as a clean end: no error and no frame. No byte of a frame had
    // arrived when it came.
    ending.set_reset_is_end(true);
    ASSERT_TRUE(write_frame(ending, "unread"));
    theirs.reset();
    got = read_frame(ending);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
}

TEST(Frame, Write) {
    CollectSink sink;
    // An empty body is still a frame: four zero bytes go out.
    ASSERT_TRUE(write_frame(sink, std::string_view{}));
    EXPECT_EQ(sink.data, bytes({0, 0, 0, 0}));

    CollectSink big;
    std::vector<std::byte> body(kMaxFrame, std::byte{1});
    ASSERT_TRUE(write_frame(big, body));
    EXPECT_EQ(big.data.size(), kMaxFrame + 4);
    // 1048576 is 0x100000, so the third byte is 0x10 and the others are zero.
    EXPECT_EQ(std::vector<std::byte>(big.data.begin(), big.data.begin() + 4),
              bytes({0, 0, 0x10, 0}));
    // Header and body leave in a single write.
    EXPECT_EQ(big.writes, 1);

    CollectSink refused;
    // One byte over the limit is refused before the sink is touched, so no header is left without
    // its body.
    body.push_back(std::byte{1});
    auto r = write_frame(refused, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolError::Kind::too_large);
    EXPECT_TRUE(refused.data.empty());
    EXPECT_EQ(refused.writes, 0);

    CollectSink stuck;
    // A sink that takes no bytes has to end in an error; retrying would loop forever.
    stuck.accept_nothing = true;
    auto s = write_frame(stuck, std::string_view("abc"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ProtocolError::Kind::channel);
}

TEST(ProtocolError, TextsAndCodes) {
    struct Case {
        ProtocolError error;
        const char* text;
        const char* code;
    };
    // Fixes the exact wording together with the code that travels to the peer. Eight kinds share
    // five codes, and "failed" comes from none of them.
    const std::vector<Case> cases = {
        {ProtocolError::too_large(), "Сообщение длиннее 1048576 байт", "bad_message"},
        {ProtocolError::unexpected_eof(), "Обрыв посреди сообщения", "bad_message"},
        {ProtocolError::bad_message("x"), "Некорректное сообщение: x", "bad_message"},
        {ProtocolError::unsupported_version(2), "Версия протокола 2 не поддерживается", "version"},
        {ProtocolError::bad_url("y"), "Недопустимая ссылка: y", "bad_url"},
        {ProtocolError::not_allowed(), "Этот тип сообщения не принимается от расширения",
         "not_allowed"},
        {ProtocolError::channel("z"), "Ошибка канала: z", "unavailable"},
        {ProtocolError::auth(), "Не удалось подтвердить подлинность соединения", "unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(error_code_name(error_code(c.error)), c.code) << c.text;
    }
}

}  // namespace
}  // namespace rurov::protocol
