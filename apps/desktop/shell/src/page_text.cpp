#include "page_text.hpp"

#include <cstdint>

#include "rurov/base/text.hpp"

namespace rurov::shell {
namespace {

void append_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(unit >> shift) & 0xF]);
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
        // A byte that does not begin a well-formed sequence is one U+FFFD
        // with the bytes that belong to it.
        const text::Utf8Step step = text::decode_utf8(utf8.substr(i));
        std::uint32_t cp = step.code_point;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_escape(out, 0xD800 + (cp >> 10));
            append_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_escape(out, cp);
        }
        i += step.length;
    }
    return out;
}

}  // namespace rurov::shell
