#pragma once

// The bridge token as both programs read it from "bridge.token": the file's
// UTF-8 text with Unicode white space (the White_Space property) removed at
// both ends. Nothing else is checked here; the desktop program makes a new
// token when what it reads is shorter than MIN_TOKEN_BYTES.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rurov::protocol {

inline constexpr std::size_t kMinTokenBytes = 32;

// `text` without leading and trailing White_Space characters; none when it
// is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> trim_token(std::string_view text);

// The trimmed token of `file`; none when it cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_token(const std::filesystem::path& file);

}  // namespace rurov::protocol
