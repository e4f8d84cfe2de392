#include <array>

#include "rurov/base/text.hpp"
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
    return text::percent_decode(input);
}

std::string replace_invalid_utf8(std::string input) {
    if (text::is_valid_utf8(input))
        return input;  // the common case
    return text::repair_utf8(input);
}

}  // namespace rurov::url::detail
