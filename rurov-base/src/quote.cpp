/*
 * Renders arbitrary bytes for display: control and direction characters become visible escapes,
 * and ill-formed UTF-8 becomes kReplacement. shown() and quoted() share show(), which limits the
 * number of input code points, while bounded() limits the bytes of output and lets newlines and
 * tabs through. Both loops advance by the length decode_utf8() reports, which is at least 1 for
 * ill-formed input too.
 */
#include "rurov/base/quote.hpp"

#include <algorithm>

#include "rurov/base/text.hpp"

namespace rurov::text {
namespace {

constexpr std::string_view kEllipsis = "…";

// Characters that would act instead of showing: they end or move a line, or
// reorder the text around them.
bool is_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case 0:
            out += "\\0";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        default:
            break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    std::size_t n = 0;
    do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0)
        out.push_back(digits[--n]);
    out += '}';
}

// shown() with a backslash before `"` and `\` when `in_quotes`.
std::string show(std::string_view value, bool in_quotes) {
    // The cut is made before escaping, so the result can hold more characters than
    // kShownCodePoints.
    const std::string_view kept = first_code_points(value, kShownCodePoints);
    std::string out;
    out.reserve(kept.size() + 8);
    for (std::size_t i = 0; i < kept.size();) {
        const Utf8Step step = decode_utf8(kept.substr(i));
        if (!step.valid) {
            out += kReplacement;
        } else if (is_escaped(step.code_point)) {
            append_escape(out, step.code_point);
        } else if (in_quotes && (step.code_point == '"' || step.code_point == '\\')) {
            out += '\\';
            out += static_cast<char>(step.code_point);
        } else {
            out.append(kept.substr(i, step.length));
        }
        i += step.length;
    }
    // Marks a cut only; a value that fits exactly gets no ellipsis.
    if (kept.size() < value.size())
        out += kEllipsis;
    return out;
}

}  // namespace

std::string shown(std::string_view value) {
    return show(value, false);
}

std::string quoted(std::string_view value) {
    return '"' + show(value, true) + '"';
}

std::string bounded(std::string_view message, std::size_t max_bytes) {
    // The ellipsis takes three bytes in UTF-8, so a limit of 10 leaves room for 7 bytes of text.
    const std::size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    std::string out;
    out.reserve(std::min(message.size(), max_bytes));
    // The length of `out` at the last character's edge that leaves room for
    // the ellipsis.
    std::size_t fits = 0;
    for (std::size_t i = 0; i < message.size();) {
        const Utf8Step step = decode_utf8(message.substr(i));
        if (!step.valid) {
            out += kReplacement;
        } else if (is_escaped(step.code_point) && step.code_point != '\n' &&
                   step.code_point != '\t') {
            append_escape(out, step.code_point);
        } else {
            out.append(message.substr(i, step.length));
        }
        i += step.length;
        // Tested only once the limit is passed, so a message of exactly max_bytes is returned
        // whole. With a limit of 10, eleven ASCII letters are cut back to 7 plus the ellipsis.
        // `fits` is recorded only after a complete piece, so neither a character nor an escape is
        // split.
        if (out.size() > max_bytes) {
            out.resize(fits);
            out += kEllipsis;
            return out;
        }
        if (out.size() <= room)
            fits = out.size();
    }
    return out;
}

}  // namespace rurov::text
