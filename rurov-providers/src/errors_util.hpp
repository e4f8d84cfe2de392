/*
 * Short calls that only build and return a provider error; nothing is reported until the caller
 * passes the value on, so [[nodiscard]] has the compiler warn about a dropped one.
 */
#pragma once

// Constructors of the provider errors that this library raises.

#include <cstdint>
#include <string>

#include "json_helpers.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"

namespace rurov::providers::detail {

[[nodiscard]] core::ProviderError parse_error(std::string message);
[[nodiscard]] core::ProviderError network_error(std::string message);
[[nodiscard]] core::ProviderError needs_auth_error(std::string hint);
[[nodiscard]] core::ProviderError forbidden_error(std::uint16_t status);
[[nodiscard]] core::ProviderError drm_error(core::DrmSystem system);

}  // namespace rurov::providers::detail
