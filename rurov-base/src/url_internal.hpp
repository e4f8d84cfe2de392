#pragma once

// Character classes, percent-encoding and UTF-8 helpers shared by the URL
// parser and the IDNA code.

#include <cstdint>
#include <string>
#include <string_view>

#include "rurov/base/text.hpp"

namespace rurov::url::detail {

using text::ascii_lower;
using text::is_ascii_alpha;
using text::is_ascii_digit;
constexpr bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr bool is_hex_digit(char c) {
    return text::is_ascii_hex_digit(c);
}
constexpr int hex_value(char c) {
    return text::hex_digit_value(c);
}

// The standard's percent-encode sets. Every set holds the C0 controls, DEL
// and all non-ASCII bytes; the printable members are listed in url_encode.cpp.
enum class EncodeSet : std::uint8_t {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
};

// Appends `bytes` to `out`, writing each byte that is in `set` as "%XX"
// (uppercase hex). Bytes of 0x80 and above are always encoded.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// "%XX" with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view input);

// Well-formed UTF-8 with every invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string input);

}  // namespace rurov::url::detail
