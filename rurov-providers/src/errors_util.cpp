/*
 * Builds provider errors through the named factories of core::ProviderError, so callers elsewhere
 * in the library need one short call and no knowledge of that class.
 */
#include "errors_util.hpp"

namespace rurov::providers {

// Both arguments are taken by value and moved on, so a caller that passes temporaries pays for no
// copy.
core::ProviderError unsupported_error(std::string reason, std::vector<std::string> steps) {
    return core::ProviderError::unsupported(std::move(reason), std::move(steps));
}

namespace detail {

core::ProviderError parse_error(std::string message) {
    return core::ProviderError::parse(std::move(message));
}
core::ProviderError network_error(std::string message) {
    return core::ProviderError::network(std::move(message));
}
core::ProviderError needs_auth_error(std::string hint) {
    return core::ProviderError::needs_auth(std::move(hint));
}
core::ProviderError forbidden_error(std::uint16_t status) {
    return core::ProviderError::forbidden(status);
}
core::ProviderError drm_error(core::DrmSystem system) {
    return core::ProviderError::drm(system);
}

}  // namespace detail
}  // namespace rurov::providers
