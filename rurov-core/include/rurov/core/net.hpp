#pragma once

// The program's network policy: HTTP clients with the system's time-outs, the
// redirect policy and the local-address guard on every name lookup, and the
// URL guard every request passes first. The providers, the download runners
// and the desktop program build their clients here.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::core {

// Settings of one client.
struct NetConfig {
    // Read time-out (longest wait for the head and between two body pieces);
    // the connect time-out is the smaller of this and 15 s.
    std::chrono::milliseconds timeout{30'000};
    // Limit on a whole request, redirects included; absent: none.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Lifts the guard of the redirect policy and of the name lookup.
    bool allow_local = false;
    // Test seams (tests run every server on loopback): fixed name-lookup
    // answers ("host:port:address[,address]"), and addresses that the
    // name-lookup guard lets through as if they were public ("127.0.0.1").
    std::vector<std::string> resolve_overrides;
    std::vector<std::string> public_test_addresses;
};

using HttpClient = http::Client;

// Error values raised inside the client by the guard; found again by type.
class BlockedAddress final : public http::HookError {
  public:
    explicit BlockedAddress(std::string host) : host_(std::move(host)) {}
    const std::string& host() const { return host_; }
    std::string text() const override;

  private:
    std::string host_;
};

class BlockedRedirect final : public http::HookError {
  public:
    std::string text() const override;
};

class TooManyRedirects final : public http::HookError {
  public:
    std::string text() const override;
};

// A client with the time-outs of `config`, the redirect policy (nine
// redirects at most; local targets refused unless allowed) and the address
// guard on every name lookup. Stops the program with "не удалось создать
// HTTP-клиент" when libcurl cannot give one.
[[nodiscard]] HttpClient build_http_client(const NetConfig& config);

// The redirect policy of the clients, exposed for the transport's hook.
[[nodiscard]] http::HookErrorPtr redirect_policy(bool allow_local,
                                                 std::span<const std::string> chain,
                                                 const std::string& target);

// A `blocked` provider error when the URL names a local or internal host and
// local addresses are not allowed.
[[nodiscard]] Status<ProviderError> check_url_not_local(bool allow_local, const url::Url& url);

// The name-lookup guard for links that another program fetches with its own
// resolver (yt-dlp), past the clients' hook: true when the URL's host is a
// domain and any address the system's resolver gives for it is refused
// (is_refused_ip), since that program may connect to any of them. Literal
// hosts and localhost are is_refused_host's; a failed lookup refuses nothing
// (the program cannot connect either). Blocks on the resolver.
[[nodiscard]] bool name_resolves_to_refused(const url::Url& url);

// The `blocked` provider error for a server whose address is local or
// internal, with BlockedAddress's text for `host` as its step.
[[nodiscard]] ProviderError blocked_address_error(const std::string& host);

// blocked_address_error when local addresses are not allowed and
// name_resolves_to_refused holds.
[[nodiscard]] Status<ProviderError> check_name_not_local(bool allow_local, const url::Url& url);

}  // namespace rurov::core
