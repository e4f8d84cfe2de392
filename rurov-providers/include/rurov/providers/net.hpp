#pragma once

// The providers' HTTP layer: clients with the system's time-outs, redirect
// policy and local-address guard; the URL guard before every request; the
// bounded text fetch for playlists, manifests and pages; and the mapping of
// statuses and transport failures to provider errors.
//
// The download runners use the same clients (`build_http_client`) and the
// same guard (`check_url_not_local`) for their own requests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::providers {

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

// The record every HTTP-based provider holds.
struct ProviderHttp {
    HttpClient client;
    bool allow_local = false;
};

// A fetched text body.
struct FetchedText {
    url::Url url;      // final URL, after redirects
    std::string text;  // UTF-8, invalid sequences replaced by U+FFFD, one leading BOM removed
    std::optional<std::string>
        content_type;  // first Content-Type, when only bytes 32..126 and tabs
};

// An ordered list of extra request headers (name, value).
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest text `fetch_text` accepts, in bytes.
inline constexpr std::uint64_t kMaxFetchedText = 10'485'760;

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

// `unsupported` when the URL names a local or internal host and local
// addresses are not allowed.
[[nodiscard]] Status<core::ProviderError> check_url_not_local(bool allow_local,
                                                              const url::Url& url);

// GETs `url` as text (bounded at kMaxFetchedText bytes), with the User-Agent
// and then `headers`. Blocks the calling thread; `stop` ends it promptly.
[[nodiscard]] Result<FetchedText, core::ProviderError> fetch_text(const ProviderHttp& http,
                                                                  const url::Url& url,
                                                                  const RequestHeaders& headers,
                                                                  std::string_view user_agent,
                                                                  std::stop_token stop = {});

// Success for 2xx, else the provider error for the status; `steps` are the
// diagnostic lines so far.
[[nodiscard]] Status<core::ProviderError> check_status(std::uint16_t status,
                                                       const std::vector<std::string>& steps);

// A transport failure as a provider error.
[[nodiscard]] core::ProviderError map_transport_error(const http::Error& error);

// The failure's one-line text followed by each cause's, joined by ": ".
[[nodiscard]] std::string error_chain_text(const http::Error& error);

// `bytes` as UTF-8 with invalid sequences replaced by U+FFFD (maximal
// subparts, as the Unicode standard recommends).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace rurov::providers
