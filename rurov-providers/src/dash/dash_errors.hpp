#pragma once

// The DASH code's failures as provider errors.

#include <string>
#include <string_view>
#include <vector>

#include "rurov/core/errors.hpp"

namespace rurov::providers::dash_detail {

inline core::ProviderError parse_error(std::string message) {
    return core::ProviderError::parse(std::move(message));
}

// A manifest that cannot be read or expanded: "Это не DASH-манифест: " and the cause.
inline core::ProviderError not_dash(std::string_view cause) {
    return parse_error("Это не DASH-манифест: " + std::string(cause));
}

inline core::ProviderError unsupported_error(std::string reason, std::vector<std::string> steps) {
    return core::ProviderError::unsupported(std::move(reason), std::move(steps));
}

}  // namespace rurov::providers::dash_detail
