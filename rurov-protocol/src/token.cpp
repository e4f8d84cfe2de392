#include "rurov/protocol/token.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "rurov/base/unicode.hpp"

namespace rurov::protocol {

namespace {

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    const char32_t cp = decode_at(s, i, n);
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    return n;
}

std::optional<std::string_view> trim_token(std::string_view text) {
    // Character boundaries and whether each character is white space.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0)
            return std::nullopt;
        if (!unicode::is_white_space(decode_at(text, i, n))) {
            if (first == text.size())
                first = i;
            end = i + n;
        }
        i += n;
    }
    if (first == text.size())
        return text.substr(0, 0);
    return text.substr(first, end - first);
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    auto trimmed = trim_token(content);
    if (!trimmed)
        return std::nullopt;
    return std::string(*trimmed);
}

}  // namespace rurov::protocol
