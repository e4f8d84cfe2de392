#pragma once

// The "hls" provider and the HLS analysis and plan that the direct-file and
// Kinescope providers reuse under their own names.
//
// All operations block the calling thread while they fetch and end promptly
// when `stop` is requested. The provider keeps no state between calls; any
// number of calls may run at once.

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
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/providers/hls.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::providers {

// The request's headers, plus ("Referer", page URL) at the end when the
// request has a page URL and no Referer header of its own.
[[nodiscard]] core::Headers clone_headers(const core::AnalysisRequest& request);

// One identifier per variant / rendition, same order ("v1280x720-2500000",
// "v-96000", "a-aud-en-English"; repeats get "~2", "~3", ...).
[[nodiscard]] std::vector<std::string> make_variant_ids(const std::vector<HlsVariant>& variants);
[[nodiscard]] std::vector<std::string> make_audio_ids(const std::vector<HlsRendition>& renditions);

// `unsupported` for a playlist without EXT-X-ENDLIST (a live stream).
[[nodiscard]] Status<core::ProviderError> check_end_list(bool end_list);

// Clear or Aes128 for the given key methods, or the error for DRM and for
// encryption methods other than AES-128. The download engine applies it to
// every media playlist it fetches.
[[nodiscard]] Result<core::Protection, core::ProviderError> check_hls_encryption(
    const std::vector<KeyMethod>& keys);

// The URL of the rendition with identifier `id` (or "a<n>": the n-th
// rendition); nothing when none matches or it has no URI.
[[nodiscard]] std::optional<url::Url> find_audio_rendition(const std::vector<HlsRendition>& audio,
                                                           std::string_view id);

// fetch_text of `url`, then parse_playlist against the final URL.
[[nodiscard]] Result<std::pair<url::Url, HlsPlaylist>, core::ProviderError> fetch_playlist(
    const ProviderHttp& http, const url::Url& url, const core::Headers& headers,
    std::string_view user_agent, std::stop_token stop = {});

// Analysis of the request's playlist; the result carries `provider_name`.
[[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze_hls(
    const ProviderHttp& http, std::string_view provider_name, const core::AnalysisRequest& request,
    std::string_view user_agent, std::stop_token stop = {});

// The HLS plan of `selection` for the request's playlist.
[[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan_hls(
    const ProviderHttp& http, const core::Selection& selection,
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop = {});

class HlsProvider final : public core::Provider {
  public:
    explicit HlsProvider(ProviderHttp http) : http_(std::move(http)) {}

    [[nodiscard]] std::string_view name() const override { return "hls"; }
    // 90 when the URL path ends with ".m3u8" (ASCII case ignored), else 0.
    [[nodiscard]] std::uint8_t score(const core::AnalysisRequest& request) const override;
    [[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::stop_token stop) const override;
    [[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan(
        const core::MediaInfo& info, const core::Selection& selection,
        const core::AnalysisRequest& request, std::stop_token stop) const override;

  private:
    ProviderHttp http_;
};

}  // namespace rurov::providers
