/*
 * Proves to each side of a connection that the other holds the same key, without sending the key.
 * The two handshake functions mirror each other: what one writes, the other reads in the same
 * order and at a fixed length. Both build their MACs through client_proof and server_proof, so a
 * change to a label or to the order of the parts must reach both programs at once. A failure at
 * any step ends the exchange, and the stream is then not ready for messages.
 */
#include "rurov/protocol/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rurov::protocol {

namespace {

// The parts are joined without separators or lengths. That stays unambiguous because the labels
// have equal length and the handshakes pass 32-byte values.
Mac hmac(std::string_view key, std::initializer_list<std::span<const std::byte>> parts) {
    std::vector<unsigned char> input;
    for (const auto& p : parts) {
        const auto* b = reinterpret_cast<const unsigned char*>(p.data());
        input.insert(input.end(), b, b + p.size());
    }
    Mac out{};
    unsigned int len = 0;
    // OpenSSL hashes keys longer than the block size first, as HMAC prescribes.
    static const unsigned char empty_key = 0;
    // An empty view may hold a null pointer; the static byte gives HMAC a valid address to go with
    // length 0.
    const void* key_data = key.empty() ? &empty_key : static_cast<const void*>(key.data());
    ::HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), input.data(), input.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len);
    // SHA-256 yields 32 bytes, exactly the size of Mac, so len needs no look.
    return out;
}

// Constant time: the four 8-byte words are all compared before deciding.
bool same_mac(const Mac& expected, std::span<const std::byte> got) {
    // The caller must have checked that `got` has 32 bytes. Differing bits are gathered with OR,
    // so a difference in the last byte alone still leaves diff nonzero, and the loop has no early
    // exit.
    std::uint64_t diff = 0;
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, expected.data() + w * 8, 8);
        std::memcpy(&b, got.data() + w * 8, 8);
        diff |= a ^ b;
    }
    return diff == 0;
}

// A passed deadline or a stop ends the handshake as a failed proof.
ProtocolError auth_on_timeout(ProtocolError e) {
    // The frame functions turn an IoError into a channel failure and drop its kind, so only the
    // text still tells a timeout or stop apart. The texts set in FdStream::wait must therefore
    // arrive here unchanged.
    if (e.kind == ProtocolError::Kind::channel &&
        (e.detail == kTimedOutText || e.detail == kStoppedText)) {
        return ProtocolError::auth();
    }
    return e;
}

}  // namespace

Challenge random_challenge() {
    Challenge out{};
    std::size_t got = 0;
    while (got < out.size()) {
        // May deliver fewer bytes than asked for, hence the offset and the loop.
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::abort();  // no random source: nothing safe can be done
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

Mac client_proof(std::string_view key, std::span<const std::byte> challenge) {
    // The label differs from the one in server_proof, so one side's proof cannot serve as the
    // other's.
    return hmac(key, {as_bytes(kClientLabel), challenge});
}

Mac server_proof(std::string_view key, std::span<const std::byte> nonce,
                 std::span<const std::byte> challenge) {
    // Covers both random values, 12 + 32 + 32 = 76 bytes in the handshake, which ties the proof to
    // this one exchange.
    return hmac(key, {as_bytes(kServerLabel), nonce, challenge});
}

Result<void, ProtocolError> verify_client_proof(std::string_view key,
                                                std::span<const std::byte> challenge,
                                                std::span<const std::byte> tag) {
    // Must come before same_mac, which reads 32 bytes whatever the span's size.
    if (tag.size() != 32)
        return fail(ProtocolError::auth());
    if (!same_mac(client_proof(key, challenge), tag))
        return fail(ProtocolError::auth());
    return {};
}

Result<void, ProtocolError> check_server_proof(std::string_view key,
                                               std::span<const std::byte> nonce,
                                               std::span<const std::byte> challenge,
                                               std::span<const std::byte> proof) {
    if (proof.size() != 32)
        return fail(ProtocolError::auth());
    if (!same_mac(server_proof(key, nonce, challenge), proof))
        return fail(ProtocolError::auth());
    return {};
}

Result<Frame, ProtocolError> read_auth_frame(ByteSource& source, std::size_t length) {
    // A longer announcement is refused on its header: before the proof, a
    // peer gets no memory of ours beyond the frame it must send.
    auto got = read_frame(source, length, ProtocolError::auth());
    if (!got)
        return fail(auth_on_timeout(std::move(got.error())));
    // The outcome is empty when the peer closed before sending a frame. The limit stops only
    // longer frames, so a 10-byte frame where 64 are due is refused here.
    Frame* frame = *got ? &**got : nullptr;
    if (frame == nullptr || frame->size() != length)
        return fail(ProtocolError::auth());
    return std::move(*frame);
}

namespace detail {

Result<void, ProtocolError> server_handshake(ByteSource& in, ByteSink& out, std::string_view key) {
    // Fresh for each connection, so a reply recorded from an earlier one does not match.
    const Challenge challenge = random_challenge();
    if (auto w = write_frame(out, challenge); !w)
        return fail(auth_on_timeout(std::move(w.error())));
    auto reply = read_auth_frame(in, 64);
    if (!reply)
        return fail(std::move(reply.error()));
    const std::span<const std::byte> frame(*reply);
    // Bytes 0 to 31 are the nonce and 32 to 63 the tag. Both are views into `reply`, which has to
    // outlive them.
    const auto nonce = frame.first(32);
    if (auto ok = verify_client_proof(key, challenge, frame.subspan(32)); !ok)
        return ok;
    // Made only after the host's tag has passed, so a peer without the key gets no proof back.
    const Mac proof = server_proof(key, nonce, challenge);
    if (auto w = write_frame(out, proof); !w)
        return fail(auth_on_timeout(std::move(w.error())));
    return {};
}

Result<void, ProtocolError> client_handshake(ByteSource& in, ByteSink& out, std::string_view key) {
    auto challenge = read_auth_frame(in, 32);
    if (!challenge)
        return fail(std::move(challenge.error()));
    const Challenge nonce = random_challenge();
    const Mac mac = client_proof(key, *challenge);
    // The layout must match how server_handshake splits the frame: nonce first, then the MAC.
    std::array<std::byte, 64> frame{};
    std::memcpy(frame.data(), nonce.data(), 32);
    std::memcpy(frame.data() + 32, mac.data(), 32);
    if (auto w = write_frame(out, frame); !w)
        return fail(std::move(w.error()));
    auto proof = read_auth_frame(in, 32);
    if (!proof)
        return fail(std::move(proof.error()));
    // Succeeds only if the proof was made with the same key over the nonce chosen above.
    return check_server_proof(key, nonce, *challenge, *proof);
}

}  // namespace detail

}  // namespace rurov::protocol
