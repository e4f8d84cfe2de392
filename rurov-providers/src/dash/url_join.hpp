#pragma once

// Resolving manifest references against base URLs with the parser's reason
// when a reference does not resolve, for the user-facing DASH messages.

#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"

namespace rurov::providers::dash_detail {

// `reference` resolved against `base` as a browser does; on failure the
// parser's reason in words (url::describe_parse_error): "в адресе нет имени сервера",
// "неверный номер порта", "неверный адрес IPv6", ...
[[nodiscard]] Result<url::Url, std::string> join_url(const url::Url& base,
                                                     std::string_view reference);

}  // namespace rurov::providers::dash_detail
