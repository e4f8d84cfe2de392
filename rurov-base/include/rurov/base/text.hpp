#pragma once

// Small text jobs done the same way everywhere: UTF-8 decoding, checking and
// repair, ASCII case and digits, percent-decoding, white-space trimming and
// word splitting. Pure functions.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurov::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One code point read from the front of some bytes.
struct Utf8Step {
    char32_t code_point = 0;  // U+FFFD when invalid
    std::size_t length = 0;   // bytes taken: the sequence, or the maximal subpart (>= 1)
    bool valid = false;
};

// Reads the code point at the start of `bytes` (not empty). An ill-formed
// sequence (overlong, surrogate, past U+10FFFF, cut short) takes its maximal
// subpart, as the Unicode standard's recommended replacement does.
[[nodiscard]] Utf8Step decode_utf8(std::string_view bytes) noexcept;

// True when `bytes` are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// What to do with each maximal ill-formed subpart.
enum class InvalidUtf8 : std::uint8_t {
    replace,  // one U+FFFD for each
    drop,     // leave it out
};

// `bytes` as well-formed UTF-8, ill-formed parts handled by `policy`.
[[nodiscard]] std::string repair_utf8(std::string_view bytes,
                                      InvalidUtf8 policy = InvalidUtf8::replace);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The first `max_code_points` code points of `text` (all of it when shorter),
// never cutting a UTF-8 sequence in two; an ill-formed byte counts as one.
[[nodiscard]] std::string_view first_code_points(std::string_view text,
                                                 std::size_t max_code_points) noexcept;

[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
[[nodiscard]] constexpr bool is_ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit, or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (is_ascii_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}
// The same for decoded code points: only U+0041..U+005A and U+0061..U+007A change.
[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) noexcept {
    return c >= U'0' && c <= U'9';
}
[[nodiscard]] constexpr char32_t ascii_lower(char32_t c) noexcept {
    return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}
[[nodiscard]] constexpr char32_t ascii_upper(char32_t c) noexcept {
    return (c >= U'a' && c <= U'z') ? c - (U'a' - U'A') : c;
}
// True when every byte is printable ASCII (space to '~') or a tab, as a
// header value must be before it is shown or parsed.
[[nodiscard]] bool is_printable_ascii_or_tab(std::string_view s) noexcept;
// Only ASCII letters change; every other byte stays.
[[nodiscard]] std::string ascii_lower(std::string_view s);
[[nodiscard]] std::string ascii_upper(std::string_view s);
// Equal ignoring the case of ASCII letters.
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;
[[nodiscard]] bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept;

// The number that `digits` spells in ASCII decimal: one digit or more and
// nothing else (no sign, no space), small enough for `T`; none otherwise.
template <std::unsigned_integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view digits) noexcept {
    T value = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// `text` without leading and trailing characters of the Unicode White_Space
// property (UTF-8). Ill-formed bytes are never white space, so trimming stops
// at them.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The words of `text`: the pieces between runs of Unicode White_Space, none
// empty. Ill-formed bytes belong to the words around them.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is. The result may be any bytes (no UTF-8 check).
[[nodiscard]] std::string percent_decode(std::string_view s);

}  // namespace rurov::text
