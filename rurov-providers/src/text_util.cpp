/*
 * Byte-level text helpers that change or test ASCII only, whatever the locale; percent-decoding
 * ends with a UTF-8 repair.
 */
#include "text_util.hpp"

#include "rurov/providers/net.hpp"

namespace rurov::providers::detail {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Not 0, which is the value of a real digit.
    return -1;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    }
    return out;
}

bool is_printable_or_tab(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 32 && c <= 126)))
            return false;
    }
    return true;
}

std::string percent_decode_lossy(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps both digits inside `s`, so the '%' of a trailing "%4" is copied as it
        // stands.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            // One escape is one byte, not one character: "%D0%96" gives two bytes forming a single
            // letter, so the repair must wait for the whole string.
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace rurov::providers::detail
