#include "rurov/base/url.hpp"

namespace rurov::url {

std::array<std::uint8_t, 4> Ipv4::bytes() const { return {}; }
Ipv4 Ipv4::from_bytes(std::span<const std::uint8_t, 4>) { return {}; }
std::array<std::uint8_t, 16> Ipv6::bytes() const { return {}; }
Ipv6 Ipv6::from_bytes(std::span<const std::uint8_t, 16>) { return {}; }
std::optional<IpAddress> ip_from_bytes(std::span<const std::uint8_t>) { return std::nullopt; }
std::string serialize_ipv4(Ipv4) { return {}; }
std::string serialize_ipv6(const Ipv6&) { return {}; }
std::string serialize_ip(const IpAddress&) { return {}; }
std::string serialize_host(const Host&) { return {}; }
std::optional<Ipv4> parse_ipv4(std::string_view) { return std::nullopt; }
std::optional<Ipv6> parse_ipv6(std::string_view) { return std::nullopt; }
std::optional<Host> parse_host(std::string_view, bool) { return std::nullopt; }
std::optional<std::string> domain_to_ascii(std::string_view) { return std::nullopt; }
bool is_special_scheme(std::string_view) { return false; }
std::optional<std::uint16_t> default_port(std::string_view) { return std::nullopt; }

std::optional<Url> Url::parse(std::string_view, const Url*) { return std::nullopt; }
std::optional<Url> Url::join(std::string_view relative) const { return parse(relative, this); }
std::string Url::href() const { return {}; }
std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::host() const { return {}; }
std::string Url::hostname() const { return {}; }
std::string Url::port() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
bool Url::is_special() const { return false; }
std::optional<std::uint16_t> Url::port_or_default() const { return std::nullopt; }

}  // namespace rurov::url
