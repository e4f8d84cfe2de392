#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"

namespace rurov::core::detail {

// The IPv4 and IPv6 addresses the system's resolver gives for `name`, in its
// order; gai_strerror's text when the lookup fails. Blocks on the resolver.
[[nodiscard]] Result<std::vector<http::IpAddress>, std::string> resolve_name(
    const std::string& name);

// The address's own bytes: four for IPv4, sixteen for IPv6.
[[nodiscard]] std::span<const std::uint8_t> ip_bytes(const http::IpAddress& ip);

}  // namespace rurov::core::detail
