#include "text.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cstdint>

namespace rurov::media::detail {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when the bytes at
// `i` start no valid sequence. `bad` then holds the length of the maximal
// invalid prefix (at least 1), which is replaced as one unit.
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t bad = 0;
        size_t n = decode(bytes, i, cp, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t bad = 0;
        size_t n = decode(bytes, i, cp, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

namespace {

// Code points of valid UTF-8 with their byte offsets.
struct Cursor {
    std::string_view s;
    size_t pos = 0;
    bool next(char32_t& cp, size_t& len) {
        if (pos >= s.size())
            return false;
        size_t bad = 0;
        len = decode(s, pos, cp, bad);
        if (len == 0) {  // not expected for valid input; treat as one opaque byte
            len = 1;
            cp = 0xFFFD;
        }
        return true;
    }
};

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0, end = 0;
    bool seen = false;
    Cursor c{text};
    char32_t cp;
    size_t len;
    while (c.next(cp, len)) {
        if (!is_space(cp)) {
            if (!seen)
                begin = c.pos;
            seen = true;
            end = c.pos + len;
        }
        c.pos += len;
    }
    if (!seen)
        return {};
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    Cursor c{text};
    char32_t cp;
    size_t len;
    size_t start = std::string_view::npos;
    while (c.next(cp, len)) {
        if (is_space(cp)) {
            if (start != std::string_view::npos)
                words.push_back(text.substr(start, c.pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.pos;
        }
        c.pos += len;
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool parse_decimal_double(std::string_view text, double& out) {
    std::string_view s = text;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::string_view rest = s.substr(i);
    auto ieq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t k = 0; k < a.size(); ++k) {
            char c = a[k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != b[k])
                return false;
        }
        return true;
    };
    bool special = ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan");
    if (!special) {
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++digits;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i, ++digits;
        }
        if (digits == 0)
            return false;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            size_t exp_digits = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i, ++exp_digits;
            if (exp_digits == 0)
                return false;
        }
        if (i != s.size())
            return false;
    }
    // The grammar is checked; strtod in the C locale does the conversion
    // (overflow gives an infinity, underflow zero, as the grammar intends).
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(text);
    out = ::strtod_l(copy.c_str(), nullptr, c_locale);
    return true;
}

}  // namespace rurov::media::detail
