#include <array>

#include "url_internal.hpp"

namespace rurov::url::detail {

namespace {

// One bit per encode set for every ASCII byte: bit k set means the byte is in
// the set whose EncodeSet value is k. Controls and DEL are in every set.
constexpr std::array<std::uint8_t, 128> make_table() {
    constexpr std::string_view kPrintable[] = {
        "",                            // c0_control
        " \"<>`",                      // fragment
        " \"#<>",                      // query
        " \"#<>'",                     // special_query
        " \"#<>?`{}",                  // path
        " \"#<>?`{}/:;=@[\\]^|",       // userinfo
        " \"#<>?`{}/:;=@[\\]^|$%&+,",  // component
    };
    std::array<std::uint8_t, 128> t{};
    for (std::size_t c = 0; c < 0x20; ++c)
        t[c] = 0x7F;
    t[0x7F] = 0x7F;
    for (std::size_t set = 0; set < std::size(kPrintable); ++set) {
        for (char c : kPrintable[set])
            t[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(1u << set);
    }
    return t;
}

constexpr auto kTable = make_table();

constexpr char kHex[] = "0123456789ABCDEF";

bool in_set(unsigned char b, EncodeSet set) {
    if (b >= 0x80)
        return true;
    return (kTable[b] >> static_cast<int>(set)) & 1u;
}

}  // namespace

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) &&
            is_hex_digit(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when the bytes
// there do not start one. `maximal` receives the length of the maximal
// subpart to replace by one U+FFFD when the sequence is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& maximal) {
    auto at = [&](std::size_t k) -> int {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : -1;
    };
    int b0 = at(i);
    maximal = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t need;
    int lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        int b = at(i + k);
        int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            maximal = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string replace_invalid_utf8(std::string input) {
    std::size_t maximal = 0;
    std::size_t i = 0;
    for (; i < input.size(); ++i) {
        auto len = utf8_sequence(input, i, maximal);
        if (len == 0)
            break;
        i += len - 1;
    }
    if (i >= input.size())
        return input;  // the common case: already well-formed
    std::string out = input.substr(0, i);
    while (i < input.size()) {
        auto len = utf8_sequence(input, i, maximal);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += maximal;
        } else {
            out.append(input, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace rurov::url::detail
