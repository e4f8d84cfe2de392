#pragma once

#include <string>
#include <string_view>

namespace rurov::core::detail {

// Standard base64 with padding, as HTTP Basic credentials are written.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace rurov::core::detail
