#pragma once

// An HTTP forward proxy on 127.0.0.1 that keeps another program (yt-dlp and
// the FFmpeg it starts) away from local and internal addresses. That program
// looks names up and follows redirects with its own code, past the guard of
// our HTTP clients; sent through this proxy, every connection it makes is
// judged here:
// - "CONNECT host:port" (https) is tunnelled after the check;
// - an absolute-URI request ("GET http://host/path") is forwarded to the host
//   after the check, one request per client connection, so every request is
//   judged on its own; only http targets are served this way.
// A target name is looked up once, refused when ANY of its addresses is
// refused (is_refused_ip), and the connection goes to the addresses checked,
// never to a second lookup's answer. A refusal is answered 403 and recorded.
// Only a client presenting the run's token as proxy credentials (Basic, any
// user name) is served; others get 407.
//
// Under a speed limit (GuardProxyConfig::speed_limit) every byte relayed
// from a server to the client is paid from that limit before it is passed
// on, so the client's downloads count against the one limit of all
// downloads.
//
// Threads: one accepting thread and one thread per connection (at most
// kMaxConnections at once); every wait of every thread ends promptly when the
// proxy is stopped or destroyed, which joins them all.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/speed_limit.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::core {

struct GuardProxyConfig {
    // The shared speed limit the relayed responses pay; none: not paced.
    std::shared_ptr<SpeedLimit> speed_limit;
    // Every target is let through, local and internal ones included (the
    // developer's switch for local addresses): the proxy then only paces.
    bool allow_local = false;
    // Test seams (tests run every server on loopback): addresses the guard
    // lets through as if they were public ("127.0.0.1"), and fixed lookup
    // answers (name -> addresses) used instead of the system's resolver.
    std::vector<std::string> public_test_addresses;
    std::map<std::string, std::vector<std::string>> test_names;
};

class GuardProxy {
  public:
    static constexpr std::size_t kMaxConnections = 32;

    // Listens on 127.0.0.1 on a port of the system's choice with a new random
    // token, and serves until stopped.
    [[nodiscard]] static Result<std::unique_ptr<GuardProxy>, platform::OsError> start(
        GuardProxyConfig config = {});

    GuardProxy(const GuardProxy&) = delete;
    GuardProxy& operator=(const GuardProxy&) = delete;
    // Stops and joins every thread.
    ~GuardProxy();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& token() const;
    // "http://rurov:<token>@127.0.0.1:<port>", the form yt-dlp's --proxy
    // takes. A secret: never put it on a command line.
    [[nodiscard]] std::string proxy_url() const;

    // The first target refused by the guard (host as the client named it),
    // if any so far. Any thread.
    [[nodiscard]] std::optional<std::string> first_refused_host() const;

    // Ends every wait, closes every connection and joins the threads. Idempotent.
    void stop();

    struct State;

  private:
    explicit GuardProxy(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace rurov::core
