#pragma once

// Small text helpers shared by the providers.

#include <string>
#include <string_view>

namespace rurov::providers::detail {

[[nodiscard]] std::string ascii_lower(std::string_view s);
// True when every byte is printable ASCII (space to '~') or a tab.
[[nodiscard]] bool is_printable_or_tab(std::string_view s);
// Percent-decodes `s` ("%41" -> "A"; a '%' not followed by two hex digits
// stays), then replaces invalid UTF-8 by U+FFFD.
[[nodiscard]] std::string percent_decode_lossy(std::string_view s);

}  // namespace rurov::providers::detail
