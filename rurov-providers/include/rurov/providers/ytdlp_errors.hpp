#pragma once

#include <string>
#include <string_view>

#include "rurov/core/errors.hpp"

namespace rurov::providers {

// Turns the standard-error text of a yt-dlp run that ended with a non-zero
// exit code into one provider error with a Russian message: the last line
// starting with "ERROR:" (else the last non-blank line) is matched against
// fixed word lists. Unsupported results carry that line as their one
// diagnostic step ("yt-dlp: ..."). Pure; never fails; any thread.
[[nodiscard]] core::ProviderError classify_ytdlp_error(std::string_view stderr_text);

namespace detail {
// Lower-cases `text` (UTF-8) so that ASCII words can be searched in it with
// the same outcome as under the full Unicode lower-case mapping.
[[nodiscard]] std::string unicode_lower_for_matching(std::string_view text);
}  // namespace detail

}  // namespace rurov::providers
