/*
 * Decodes, checks, repairs, trims and splits UTF-8 text, and adds ASCII helpers for case,
 * comparison and percent decoding. decode_utf8() reads one step from the front of a view, and the
 * functions that walk UTF-8 move on by its length, which is at least 1 even for ill-formed bytes,
 * so their loops end. Functions that return views point into the caller's text, which must outlive
 * the result; those that return std::string build their own copy.
 */
#include "rurov/base/text.hpp"

#include "rurov/base/unicode.hpp"

namespace rurov::text {

// `bytes` must not be empty, as the lead byte is read without a check. For ill-formed input the
// length covers the bytes accepted before the failure: E2 82 41 gives length 2, and the next step
// starts at 41.
Utf8Step decode_utf8(std::string_view bytes) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1, true};
    // The sequence's length and the allowed range of its second byte, which
    // rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // A continuation byte without a lead, or a byte that can never start a sequence (C0, C1,
        // F5 and above), is skipped alone.
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The input ends inside the sequence; what is there counts as one ill-formed step.
        if (k >= bytes.size())
            return {0xFFFD, k, false};
        const unsigned char b = byte(k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
            return {0xFFFD, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes need no decoding, so they are passed over directly.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8(bytes.substr(i));
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

// An ill-formed step counts as one code point. The cut falls between steps, so a well-formed
// character is never split.
std::string_view first_code_points(std::string_view text, std::size_t max_code_points) noexcept {
    std::size_t at = 0;
    for (std::size_t n = 0; n < max_code_points && at < text.size(); ++n)
        at += decode_utf8(text.substr(at)).length;
    return text.substr(0, at);
}

// Works by steps, not bytes: under the replace policy a truncated E2 82 yields one kReplacement,
// and under the other it is dropped. Well-formed text comes back unchanged.
std::string repair_utf8(std::string_view bytes, InvalidUtf8 policy) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy a run of ASCII at once.
        std::size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80)
            ++j;
        out.append(bytes.substr(i, j - i));
        i = j;
        // Text that ends in ASCII stops here, because decode_utf8() must not be given an empty
        // view.
        if (i == bytes.size())
            break;
        const Utf8Step step = decode_utf8(bytes.substr(i));
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else if (policy == InvalidUtf8::replace) {
            out.append(kReplacement);
        }
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    unicode::append_utf8(out, cp);
}

bool is_printable_ascii_or_tab(std::string_view s) noexcept {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

// The size check comes first so that the loop can index both views with one counter.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept {
    return s.size() >= suffix.size() && ascii_iequal(s.substr(s.size() - suffix.size()), suffix);
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it is
// copied as it is, and output is not decoded again, so "%2541" gives "%41". The decoded bytes need
// not be valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
            hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // Ill-formed bytes are never white space, so trimming stops there.
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (!step.valid || !unicode::is_white_space(step.code_point))
            break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // Step back over at most three continuation bytes to the lead byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Utf8Step step = decode_utf8(text.substr(start));
        // The step must reach exactly to the end. In C2 A0 80 the search stops at C2, which
        // decodes to a two-byte space, but the stray 80 makes the tail three bytes long, so
        // nothing is removed.
        if (!step.valid || step.length != text.size() - start ||
            !unicode::is_white_space(step.code_point))
            break;
        text.remove_suffix(step.length);
    }
    return text;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    // Start of the current word, or npos between words. That is why a run of white space, or white
    // space at either end, produces no empty words.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(pos));
        if (step.valid && unicode::is_white_space(step.code_point)) {
            if (start != std::string_view::npos)
                words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        // Ill-formed bytes belong to a word. Moving by one byte leaves the borders unchanged,
        // since the rest of a broken sequence is continuation bytes that fail on their own.
        pos += step.valid ? step.length : 1;
    }
    // The last word has no white space after it to close it in the loop.
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

}  // namespace rurov::text
