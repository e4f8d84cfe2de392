#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace rurov::core {

// The program-wide speed limit as anything that passes downloaded bytes on
// sees it: one budget shared by every download, from which the bytes are
// taken before they go further. The download manager's limiter fills it;
// the guard proxy pays it for what it relays to yt-dlp.
//
// Thread-safe: many connections pay at once.
class SpeedLimit {
  public:
    virtual ~SpeedLimit() = default;

    // Bytes per second while a limit is in force.
    [[nodiscard]] virtual std::optional<std::uint64_t> current_limit() const = 0;

    // Takes `n` bytes from the budget and returns how long the caller has to
    // wait before passing them on (zero: at once; always zero without a
    // limit).
    [[nodiscard]] virtual std::chrono::nanoseconds reserve(std::uint64_t n) = 0;
};

}  // namespace rurov::core
