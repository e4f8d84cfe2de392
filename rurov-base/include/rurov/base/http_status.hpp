#pragma once

#include <cstdint>
#include <string_view>

namespace rurov::http {

// The standard reason phrase of an HTTP status code ("Not Found" for 404);
// "<unknown status code>" for a code without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace rurov::http
