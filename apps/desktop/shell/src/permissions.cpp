/*
 * Decides whether a page's call may go ahead by testing page origin, key prefix, window label and
 * table grants in that order; the first refusal ends the check.
 */
#include "permissions.hpp"

#include <algorithm>
#include <array>

#include "builtins.hpp"

namespace rurov::shell {

namespace {

constexpr std::array<std::string_view, 2> kWindows = {"main", "mini"};

}  // namespace

std::size_t grant_count(std::string_view key) {
    // A key the table lacks gives a null pointer and counts as zero grants, so call_allowed
    // refuses a plugin command nobody listed.
    const Builtin* b = find_builtin(key);
    return b != nullptr ? b->grants : 0;
}

bool call_allowed(std::string_view label, std::string_view key, bool own_page) {
    if (!own_page)
        return false;  // nothing is granted to foreign pages
    if (!key.starts_with("plugin:"))
        return true;
    if (std::find(kWindows.begin(), kWindows.end(), label) == kWindows.end())
        return false;
    return grant_count(key) > 0;
}

std::string not_allowed_text(std::string_view key) {
    std::string text = "Command ";
    text += key;
    text += " not allowed by ACL";
    return text;
}

bool opener_url_allowed(std::string_view url) {
    return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
           url.starts_with("https://");
}

}  // namespace rurov::shell
