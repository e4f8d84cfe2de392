/*
 * Asks the system's getaddrinfo for a name's addresses and copies the IPv4 and IPv6 ones into
 * http::IpAddress values, so nothing of the resolver's own list outlives the call. The family tag
 * set during the copy later tells ip_bytes how much of the byte array counts.
 */
#include "resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace rurov::core::detail {

Result<std::vector<http::IpAddress>, std::string> resolve_name(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list one address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0)
        return fail(std::string(::gai_strerror(rc)));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<http::IpAddress> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        http::IpAddress ip;
        if (ai->ai_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
            std::memcpy(ip.bytes.data(), &in, 4);
        } else if (ai->ai_family == AF_INET6) {
            ip.family = http::IpAddress::Family::v6;
            const auto& in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
            std::memcpy(ip.bytes.data(), &in6, 16);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    return out;
}

std::span<const std::uint8_t> ip_bytes(const http::IpAddress& ip) {
    return {ip.bytes.data(), ip.family == http::IpAddress::Family::v4 ? 4u : 16u};
}

}  // namespace rurov::core::detail
