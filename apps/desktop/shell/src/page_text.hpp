#pragma once

#include <string>
#include <string_view>

namespace rurov::shell {

// The same JSON text with every character outside ASCII written as a \u
// escape (two for one beyond U+FFFF); each ill-formed part of the UTF-8
// becomes one U+FFFD. Non-ASCII characters only stand inside JSON strings,
// so the value read back is the one written. The script engine keeps an
// ASCII text as one byte a character and takes it in with one copy, where
// UTF-8 with Cyrillic is converted to two bytes a character first: for the
// task list of a long history (megabytes of text) that is hundreds of
// milliseconds on the GTK main thread.
[[nodiscard]] std::string ascii_json(std::string_view utf8);

}  // namespace rurov::shell
