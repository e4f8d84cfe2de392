#pragma once

// The acceptance check of every message that arrives from the browser side,
// after it was decoded: version, a type the extension may send, and the
// fields later steps trust (links, quality id, output format). Pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/protocol/message.hpp"

namespace rurov::bridge {

// Accepts the message unchanged, or gives the first refusal (Version,
// NotAllowed, BadUrl or BadMessage). Links are checked, never rewritten.
[[nodiscard]] Result<void, protocol::ProtocolError> validate_request(const protocol::Message& m,
                                                                     bool allow_local);

// "http://" or "https://" exactly as sent, then the program's link parser.
[[nodiscard]] Result<void, protocol::ProtocolError> check_bridge_url(std::string_view url,
                                                                     bool allow_local);

// One of "mp4", "mkv", "mov", "mp3", "m4a", "wav", "webm", "original" (byte for byte).
[[nodiscard]] bool is_known_format(std::string_view name);

// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace rurov::bridge
