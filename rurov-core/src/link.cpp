#include "rurov/core/link.hpp"

namespace rurov::core {

std::string_view InputError::name() const { return {}; }
std::string InputError::text() const { return {}; }
Result<url::Url, InputError> parse_input(std::string_view, bool) { return fail(InputError{}); }
bool is_local_host(const url::Url&) { return false; }
bool is_local_ip(url::Ipv4) { return false; }
bool is_local_ip(const url::Ipv6&) { return false; }
bool is_local_ip(const url::IpAddress&) { return false; }
bool is_local_ip(std::span<const std::uint8_t>) { return true; }
bool is_localhost_name(std::string_view) { return false; }
std::string_view trim_white_space(std::string_view text) { return text; }
bool allow_local_from_env() { return false; }

}  // namespace rurov::core
