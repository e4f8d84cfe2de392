#pragma once

// The guard proxy's reading and writing of HTTP/1.x message heads: finding
// where a head ends in the bytes received so far, parsing it under fixed
// bounds, turning a server's response heads into what the client gets, and
// writing a head back out. Pure functions over text: the heads come from any
// server yt-dlp reaches, so nothing here trusts them.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurov::core::detail {

inline constexpr std::size_t kMaxHeadLine = 8 * 1024;
inline constexpr std::size_t kMaxHead = 64 * 1024;
inline constexpr std::size_t kMaxHeadFields = 100;

struct HeadField {
    std::string name;
    std::string value;  // without the white space around it

    bool operator==(const HeadField&) const = default;
};

struct Head {
    std::string start_line;
    std::vector<HeadField> fields;

    bool operator==(const Head&) const = default;
};

// `text` without its leading and trailing spaces and tabs.
[[nodiscard]] std::string_view trim_ows(std::string_view text);

// Parses a head (without the empty line that ends it): the start line, then
// "name: value" lines; lines end in LF or CRLF. False for an empty start
// line, a line without a colon, a name that is not a token (folded lines
// included), or more than `max_head_fields` fields.
[[nodiscard]] bool parse_head(std::string_view text, Head& head);

// Where the head at the start of a buffer ends: the offset just past its last
// line feed, and the length of the empty line after it (1 or 2).
struct HeadEnd {
    std::size_t end = 0;
    std::size_t skip = 0;

    bool operator==(const HeadEnd&) const = default;
};
[[nodiscard]] std::optional<HeadEnd> find_head_end(std::string_view buffer);

// True when a head that is not complete yet already breaks a bound (longer
// than `max_head`, or a last line longer than `max_head_line`).
[[nodiscard]] bool head_too_long(std::string_view buffer);

// Takes the head that ends at `at` off the front of `buffer` into `head`;
// false when it is malformed or too long (it is taken off all the same).
[[nodiscard]] bool take_head(std::string& buffer, HeadEnd at, Head& head);

// The head as it goes on the wire: CRLF line ends and the empty line.
[[nodiscard]] std::string serialize(const Head& head);

// Whether `name` is one of `names`, ASCII case ignored.
[[nodiscard]] bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names);

// The first field named `name` (ASCII case ignored); nullptr when none.
[[nodiscard]] const HeadField* find_field(const Head& head, std::string_view name);

// Turns the response heads at the start of `pending` into what the client
// gets, appended to `out`: interim (1xx) heads as they are, the final head
// with "Connection: close" in place of the server's connection fields. Sets
// `done` once the final head went out; after it, the rest of `pending` moves
// to `out` as it is. An incomplete head stays in `pending`. False when the
// server's head is malformed or too long.
[[nodiscard]] bool rewrite_response_heads(std::string& pending, std::string& out, bool& done);

}  // namespace rurov::core::detail
