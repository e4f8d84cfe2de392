#pragma once

// Text helpers for tool output: lines and decimal numbers.

#include <string>
#include <string_view>
#include <vector>

namespace rurov::media::detail {

// Splits `text` into lines at "\n", a "\r" before it removed; a last line
// without "\n" counts when it is not empty.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Reads a decimal floating-point number of the form: optional sign, digits
// with an optional decimal point (at least one digit), optional exponent
// (e or E, optional sign, digits); or inf, infinity or nan in any letter
// case, optionally signed. Nothing may surround it.
[[nodiscard]] bool parse_decimal_double(std::string_view text, double& out);

}  // namespace rurov::media::detail
