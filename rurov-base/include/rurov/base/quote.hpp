#pragma once

// How a message shows text that came from outside (a manifest, a playlist, a
// JSON document, a server's answer): short, and as text. A refusal that
// quoted a value of megabytes would be stored with its task and answered to
// the page whole; a bidi override in it would reorder the row that shows it.
// Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace rurov::text {

// The most code points of one outside value that a message shows.
inline constexpr std::size_t kShownCodePoints = 60;

// `value` as a message shows it between marks of the message's own («…»,
// `…`): its first kShownCodePoints code points, then "…" when there were
// more, never cutting a UTF-8 sequence. Control characters (C0, DEL, C1),
// the line and paragraph separators (U+2028, U+2029) and the bidi formatting
// characters (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) are
// written as escapes: \0, \t, \r, \n, else \u{hex} with lower-case digits.
// An ill-formed UTF-8 byte shows as U+FFFD.
[[nodiscard]] std::string shown(std::string_view value);

// `value` in double quotes, as shown() shows it, with a backslash before each
// double quote and backslash of it: "a\"b\\c…".
[[nodiscard]] std::string quoted(std::string_view value);

// The most bytes of an error text that is stored with a task or answered to
// a caller.
inline constexpr std::size_t kMessageBytes = 2000;

// `message` as an error text that is stored or answered shows it: as text,
// its control characters but the line break and the tab and its bidi
// formatting characters written as escapes, as shown() writes them, and an
// ill-formed UTF-8 byte as U+FFFD (a whole line from elsewhere, a tool's
// error or a server's answer, may carry any of them). When that has more
// than `max_bytes` bytes, its longest beginning that leaves room for "…"
// (never cut inside a character or an escape), followed by "…", so at most
// `max_bytes` bytes in all (3 when `max_bytes` is smaller).
[[nodiscard]] std::string bounded(std::string_view message, std::size_t max_bytes = kMessageBytes);

}  // namespace rurov::text
