/*
 * Cuts tool output into lines and reads decimal numbers alike in whatever locale the process runs.
 * split_lines returns views into the caller's text, which must outlive them. parse_decimal_double
 * checks the whole text against its own grammar before strtod_l converts it, so forms that
 * strtod_l would take too, such as hex, leading spaces or trailing letters, are refused.
 */
#include "text.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cstdint>

#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"

namespace rurov::media::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a "\n" after it, a "\r" that ends the text stays in the line.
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
    const bool special = text::ascii_iequal(rest, "inf") || text::ascii_iequal(rest, "infinity") ||
                         text::ascii_iequal(rest, "nan");
    if (!special) {
        size_t digits = 0;
        while (i < s.size() && text::is_ascii_digit(s[i]))
            ++i, ++digits;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && text::is_ascii_digit(s[i]))
                ++i, ++digits;
        }
        // "5." and ".5" pass, while "." or a lone sign holds no digit and is refused.
        if (digits == 0)
            return false;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            size_t exp_digits = 0;
            while (i < s.size() && text::is_ascii_digit(s[i]))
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
    // strtod_l needs a closing zero byte, which a string_view does not promise.
    std::string copy(text);
    out = ::strtod_l(copy.c_str(), nullptr, c_locale);
    return true;
}

}  // namespace rurov::media::detail
