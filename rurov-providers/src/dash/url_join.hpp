#pragma once

// Resolving manifest references against base URLs with a description of why
// a reference does not resolve, for the user-facing DASH messages.

#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"

namespace rurov::providers::dash_detail {

// `reference` resolved against `base` as a browser does; on failure the
// parser's reason, one of "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base".
[[nodiscard]] Result<url::Url, std::string> join_url(const url::Url& base,
                                                     std::string_view reference);

// Why Url::parse(input, base) fails; only meaningful after it has failed.
[[nodiscard]] std::string describe_url_failure(const url::Url* base, std::string_view input);

}  // namespace rurov::providers::dash_detail
