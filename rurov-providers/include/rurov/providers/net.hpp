#pragma once

// The providers' HTTP layer over the network policy of rurov/core/net.hpp:
// the bounded text fetch for playlists, manifests and pages, and the mapping
// of statuses and transport failures to provider errors.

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
#include "rurov/core/net.hpp"

namespace rurov::providers {

// The record every HTTP-based provider holds.
struct ProviderHttp {
    core::HttpClient client;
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
