#include "page_text.hpp"

#include <cstdint>

namespace rurov::shell {
namespace {

void append_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(unit >> shift) & 0xF]);
}

// The code point of the UTF-8 sequence at the start of `s` and its length;
// 0 for a byte that does not begin a well-formed sequence.
std::size_t decode(std::string_view s, std::uint32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

std::string ascii_json(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 4);
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Runs of ASCII go over in one piece.
        std::size_t run = i;
        while (run < utf8.size() && static_cast<unsigned char>(utf8[run]) < 0x80)
            ++run;
        out.append(utf8.substr(i, run - i));
        i = run;
        if (i == utf8.size())
            break;
        std::uint32_t cp = 0;
        const std::size_t length = decode(utf8.substr(i), cp);
        if (length == 0) {
            append_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_escape(out, 0xD800 + (cp >> 10));
            append_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_escape(out, cp);
        }
        i += length;
    }
    return out;
}

}  // namespace rurov::shell
