#pragma once

// Text helpers for tool output: lossy UTF-8 decoding and Unicode white space.

#include <string>
#include <string_view>
#include <vector>

namespace rurov::media::detail {

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is valid UTF-8.
[[nodiscard]] bool is_utf8(std::string_view bytes);

// `text` (valid UTF-8) without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// `text` (valid UTF-8) cut into words at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_unicode_words(std::string_view text);

// Splits `text` into lines at "\n", a "\r" before it removed; a last line
// without "\n" counts when it is not empty.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Reads a decimal floating-point number of the form: optional sign, digits
// with an optional decimal point (at least one digit), optional exponent
// (e or E, optional sign, digits); or inf, infinity or nan in any letter
// case, optionally signed. Nothing may surround it.
[[nodiscard]] bool parse_decimal_double(std::string_view text, double& out);

}  // namespace rurov::media::detail
