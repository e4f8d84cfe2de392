#pragma once

// The mutual proof at the start of every bridge connection, keyed by the
// bridge token with HMAC-SHA-256:
//   1. desktop -> host: challenge (32 random bytes)
//   2. host -> desktop: nonce (32 random bytes) || HMAC(key, client_label || challenge)
//   3. desktop -> host: HMAC(key, server_label || nonce || challenge)
// Each frame must have exactly its length. Nothing else is negotiated; after
// the proof the same stream carries plain message frames.

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/protocol/frame.hpp"

namespace rurov::protocol {

using Mac = std::array<std::byte, 32>;
using Challenge = std::array<std::byte, 32>;

// The fixed first inputs of the two MACs (12 ASCII bytes each).
inline constexpr std::string_view kClientLabel = "rurov-host-1";
inline constexpr std::string_view kServerLabel = "rurov-desk-1";

// How long the desktop waits for the whole handshake of one connection.
inline constexpr std::chrono::seconds kAuthTimeout{5};

// 32 bytes from the operating system's cryptographic random source.
[[nodiscard]] Challenge random_challenge();

[[nodiscard]] Mac client_proof(std::string_view key, std::span<const std::byte> challenge);
[[nodiscard]] Mac server_proof(std::string_view key, std::span<const std::byte> nonce,
                               std::span<const std::byte> challenge);

// Both compare in constant time (all four 8-byte words, then one decision);
// a tag of another length than 32 is refused without comparing. Failure: Auth.
[[nodiscard]] Result<void, ProtocolError> verify_client_proof(std::string_view key,
                                                              std::span<const std::byte> challenge,
                                                              std::span<const std::byte> tag);
[[nodiscard]] Result<void, ProtocolError> check_server_proof(std::string_view key,
                                                             std::span<const std::byte> nonce,
                                                             std::span<const std::byte> challenge,
                                                             std::span<const std::byte> proof);

// One frame of exactly `length` bytes; no frame or another length is Auth.
[[nodiscard]] Result<Frame, ProtocolError> read_auth_frame(ByteSource& source, std::size_t length);

// The desktop's side. A deadline for the whole exchange belongs to the
// stream (FdStream::set_deadline); a passed deadline is Auth.
template <class Stream>
[[nodiscard]] Result<void, ProtocolError> server_handshake(Stream& stream, std::string_view key);
// The host's side. No deadline of its own.
template <class Stream>
[[nodiscard]] Result<void, ProtocolError> client_handshake(Stream& stream, std::string_view key);

namespace detail {
Result<void, ProtocolError> server_handshake(ByteSource& in, ByteSink& out, std::string_view key);
Result<void, ProtocolError> client_handshake(ByteSource& in, ByteSink& out, std::string_view key);
}  // namespace detail

template <class Stream>
Result<void, ProtocolError> server_handshake(Stream& stream, std::string_view key) {
    return detail::server_handshake(stream, stream, key);
}
template <class Stream>
Result<void, ProtocolError> client_handshake(Stream& stream, std::string_view key) {
    return detail::client_handshake(stream, stream, key);
}

}  // namespace rurov::protocol
