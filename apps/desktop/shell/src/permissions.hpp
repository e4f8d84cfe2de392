#pragma once

// Which built-in commands ("plugin:<area>|<name>") a page may call, per
// window, read from the built-ins' table (builtins.hpp). Both windows, `main`
// and `mini`, get the same grants, and only for the program's own pages
// (served from the rurov:// scheme). The program's own
// commands (no "plugin:" prefix) are not gated for its own pages; from any
// other page everything is refused.

#include <string>
#include <string_view>

namespace rurov::shell {

// How many grants the table holds for `key` (0: not granted; one key holds two).
[[nodiscard]] std::size_t grant_count(std::string_view key);

// Whether a call of `key` from the window `label` may go ahead. `own_page` is
// true when the calling page is one of the program's own.
[[nodiscard]] bool call_allowed(std::string_view label, std::string_view key, bool own_page);

// The refusal text for a call that is not allowed.
[[nodiscard]] std::string not_allowed_text(std::string_view key);

// The opener's address scope: "mailto:", "tel:", "http://" and "https://".
[[nodiscard]] bool opener_url_allowed(std::string_view url);

}  // namespace rurov::shell
