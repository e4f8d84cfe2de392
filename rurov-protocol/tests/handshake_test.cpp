/*
 * Checks a handshake in which two sides prove with HMAC-SHA-256 that they hold the same key, then
 * the trimming of a token's text. The proofs are tested first as plain functions, against Python,
 * and then inside handshakes over a socket pair. There the two ends run on separate threads, since
 * each blocks until the other's frame arrives. The remaining cases play one side by hand and send
 * frames that are too short, too long, unfinished or cut off. A result stored by a thread is read
 * only after that thread is joined.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include "rurov/platform/unique_fd.hpp"
#include "rurov/protocol/handshake.hpp"

namespace rurov::protocol {
namespace {

using platform::UniqueFd;

std::string hex(std::span<const std::byte> b) {
    std::string out;
    char buf[3];
    for (std::byte x : b) {
        std::snprintf(buf, sizeof buf, "%02x", std::to_integer<unsigned>(x));
        out += buf;
    }
    return out;
}

// HMAC-SHA-256 computed by Python's hmac module, for an independent check.
std::string python_hmac(const std::string& key_hex, const std::string& msg_hex) {
    // Key and message travel as hex digits, so quotes, Cyrillic or zero bytes in them cannot
    // disturb the shell or Python quoting. An empty key becomes fromhex(''), which is valid.
    const std::string cmd = "python3 -c \"import hmac,hashlib;print(hmac.new(bytes.fromhex('" +
                            key_hex + "'),bytes.fromhex('" + msg_hex +
                            "'),hashlib.sha256).hexdigest())\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    // An empty answer can never equal the 64 digits of a real MAC, so a machine without a working
    // python3 fails the comparison instead of passing it.
    if (p == nullptr)
        return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string hex_text(std::string_view s) {
    return hex(as_bytes(s));
}

TEST(Handshake, MacsAgreeWithPythonHmac) {
    Challenge challenge{};
    for (std::size_t k = 0; k < challenge.size(); ++k)
        challenge[k] = std::byte(k * 7 + 1);
    Challenge nonce{};
    for (std::size_t k = 0; k < nonce.size(); ++k)
        nonce[k] = std::byte(255 - k);
    // The 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it before use; the
    // others are shorter, empty or not ASCII.
    for (const std::string& key : {std::string("0123456789abcdef0123456789abcdef"),
                                   std::string(100, 'k'), std::string(), std::string("ключ")}) {
        SCOPED_TRACE(key);
        const auto client = client_proof(key, challenge);
        // The client's MAC covers its label and then the challenge. The server's, below, puts the
        // nonce between label and challenge, so the order of its arguments matters.
        EXPECT_EQ(hex(client), python_hmac(hex_text(key), hex_text(kClientLabel) + hex(challenge)));
        const auto server = server_proof(key, nonce, challenge);
        EXPECT_EQ(hex(server),
                  python_hmac(hex_text(key), hex_text(kServerLabel) + hex(nonce) + hex(challenge)));
    }
    EXPECT_EQ(kClientLabel.size(), 12u);
    EXPECT_EQ(kServerLabel.size(), 12u);
    // Different labels of one length keep a proof made by one side from being taken for a proof by
    // the other.
    EXPECT_NE(kClientLabel, kServerLabel);
}

TEST(Handshake, ProofChecks) {
    const std::string key(64, 'a');
    const Challenge challenge = random_challenge();
    const Challenge nonce{};  // all zeros is a nonce like any other
    auto tag = client_proof(key, challenge);
    EXPECT_TRUE(verify_client_proof(key, challenge, tag));
    std::vector<std::byte> longer(tag.begin(), tag.end());
    // The first 32 bytes are still the right MAC, so this passes only if the length is compared as
    // well as the content.
    longer.push_back(std::byte{0});
    EXPECT_FALSE(verify_client_proof(key, challenge, longer));
    EXPECT_FALSE(verify_client_proof(key, challenge, std::span(tag).first(31)));
    auto proof = server_proof(key, nonce, challenge);
    EXPECT_TRUE(check_server_proof(key, nonce, challenge, proof));
    // Flipping one bit of the last byte catches a comparison that stops before the end.
    proof[31] ^= std::byte{1};
    auto refused = check_server_proof(key, nonce, challenge, proof);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProtocolError::auth());
    EXPECT_NE(random_challenge(), random_challenge());
}

struct Pair {
    UniqueFd a;
    UniqueFd b;
};
Pair socket_pair() {
    int fds[2];
    // A fatal gtest assertion needs a function that returns void, so a failure here aborts
    // instead.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(Handshake, BothSidesOverASocket) {
    struct Case {
        std::string server_key;
        std::string client_key;
        bool ok;
    };
    const std::string token(64, 'f');
    // The third case differs from the server's key only by one trailing character, which a
    // comparison of prefixes would miss.
    const std::vector<Case> cases = {
        {token, token, true},
        {std::string(200, 'z'), std::string(200, 'z'), true},
        {token, token + "0", false},
        {token, "", false},
    };
    for (const auto& c : cases) {
        auto [s, h] = socket_pair();
        Result<void, ProtocolError> server_result;
        // The descriptor number is copied into the lambda, while the pair keeps ownership in the
        // loop body and outlives the join.
        std::thread server([&, fd = s.get()] {
            FdStream stream(fd);
            // The deadline bounds the server's wait, so a handshake that stalls ends in a failed
            // check and not in a join that never returns.
            stream.set_deadline(FdStream::Clock::now() + std::chrono::seconds(20));
            server_result = server_handshake(stream, c.server_key);
            ::shutdown(fd, SHUT_RDWR);  // a failed server closes the connection
        });
        FdStream client(h.get());
        auto client_result = client_handshake(client, c.client_key);
        server.join();
        // Both ends must come to the same verdict. With unequal keys the client gets no proof,
        // only a closed connection, and that also has to read as an auth error.
        EXPECT_EQ(bool(server_result), c.ok);
        EXPECT_EQ(bool(client_result), c.ok);
        if (!c.ok) {
            EXPECT_EQ(server_result.error(), ProtocolError::auth());
            EXPECT_EQ(client_result.error(), ProtocolError::auth());
        }
    }
}

TEST(Handshake, ClientFrameOfWrongLengthIsRefused) {
    const std::string key(64, 'a');
    // One byte below and one above the expected 64, which are a 32-byte nonce and a 32-byte MAC.
    for (std::size_t length : {63u, 65u}) {
        auto [s, h] = socket_pair();
        Result<void, ProtocolError> server_result;
        std::thread server([&, fd = s.get()] {
            FdStream stream(fd);
            server_result = server_handshake(stream, key);
        });
        FdStream client(h.get());
        auto challenge = read_auth_frame(client, 32);
        ASSERT_TRUE(challenge);
        // The right MAC at bytes 32..63, but the frame is not 64 bytes.
        std::vector<std::byte> frame(length, std::byte{0});
        auto mac = client_proof(key, *challenge);
        // For 63 this copies 31 bytes of the MAC; for 65 it copies all 32 and leaves one zero byte
        // after them, so there only the length is wrong.
        std::copy_n(mac.begin(), std::min<std::size_t>(32, length - 32), frame.begin() + 32);
        ASSERT_TRUE(write_frame(client, frame));
        server.join();
        ASSERT_FALSE(server_result);
        EXPECT_EQ(server_result.error(), ProtocolError::auth());
    }
}

TEST(Handshake, LongAnnouncementIsRefusedBeforeItsBody) {
    // The client's frame header announces far more than 64 bytes, and the
    // bytes are there: the server refuses on the header and reads none of them.
    const std::uint32_t n = 1'000'000;
    // The length goes first as four bytes, lowest first: 1,000,000 is 0x0F4240, written 40 42 0F
    // 00.
    std::vector<std::byte> input = {std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF),
                                    std::byte((n >> 16) & 0xFF), std::byte(n >> 24)};
    input.resize(4 + n, std::byte{'x'});
    struct Source final : ByteSource {
        std::vector<std::byte> data;
        std::size_t pos = 0;
        Result<std::size_t, IoError> read_some(std::span<std::byte> into) override {
            const std::size_t k = std::min(into.size(), data.size() - pos);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), k, into.begin());
            pos += k;
            return k;
        }
    } in;
    in.data = std::move(input);
    struct Sink final : ByteSink {
        Result<std::size_t, IoError> write_some(std::span<const std::byte> b) override {
            return b.size();
        }
    } out;
    auto r = detail::server_handshake(in, out, std::string(64, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::auth());
    // Four bytes taken are the header alone.
    EXPECT_EQ(in.pos, 4u);
}

TEST(Handshake, DeadlineEndsAServerWaitingForTheClient) {
    auto [s, h] = socket_pair();
    FdStream stream(s.get());
    stream.set_deadline(FdStream::Clock::now() + std::chrono::milliseconds(300));
    // The client sends half of its frame and then nothing.
    std::thread client([fd = h.get()] {
        FdStream c(fd);
        auto challenge = read_auth_frame(c, 32);
        // Ten bytes: the header 64, 0, 0, 0 and six of the 64 body bytes.
        const std::array<std::byte, 10> part{std::byte{64}};
        (void)c.write_some(part);
    });
    // The client's end stays open in this scope after its thread is done, so no end of stream
    // arrives and only the deadline can end the wait.
    auto r = server_handshake(stream, std::string(64, 'a'));
    client.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::auth());
}

TEST(Handshake, CutStreams) {
    // The server closes before the proof: the client reads no frame, which is Auth;
    // a frame cut in the middle is UnexpectedEof.
    for (bool cut_inside : {false, true}) {
        auto [s, h] = socket_pair();
        std::thread server([&, fd = s.get()] {
            FdStream stream(fd);
            const Challenge challenge{};
            (void)write_frame(stream, challenge);
            (void)read_frame(stream);
            if (cut_inside) {
                // A header announcing 32 bytes, followed by just two of them.
                const std::array<std::byte, 6> part{std::byte{32}};
                (void)stream.write_some(part);
            }
            ::shutdown(fd, SHUT_RDWR);
        });
        FdStream client(h.get());
        auto r = client_handshake(client, "k");
        server.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind,
                  cut_inside ? ProtocolError::Kind::unexpected_eof : ProtocolError::Kind::auth);
    }
}

}  // namespace
}  // namespace rurov::protocol

#include "rurov/protocol/token.hpp"

namespace rurov::protocol {
namespace {

TEST(Token, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string_view text;
        // Absent for text that is not valid UTF-8, which differs from the empty token that blank
        // text gives.
        std::optional<std::string_view> token;
    };
    const std::vector<Case> cases = {
        {"  abc\r\n", "abc"},
        {"\u00A0\u3000abc\u2028", "abc"},
        {"a b", "a b"},
        {"", ""},
        {" \n\t", ""},
        {"\xEF\xBB\xBF"
         "abc",
         "\xEF\xBB\xBF"
         "abc"},  // a byte-order mark is no white space
        {"ab\xFF", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_token(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace rurov::protocol
