#pragma once

// The "kinescope" provider: player pages of the Kinescope video service. It
// reads the page's player options, takes the first video, refuses DRM and
// live broadcasts, and hands the video's HLS stream to the HLS analysis and
// plan under its own name.
//
// Operations block the calling thread and end promptly when `stop` is
// requested; the provider keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rurov/base/json.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::providers {

// The service's host; links on it (not on its subdomains) are scored.
inline constexpr std::string_view kKinescopeHost = "kinescope.io";

// The members of one player item that the provider reads.
struct KinescopeSrc {
    std::optional<std::string> src;
};
struct KinescopeSources {
    std::optional<KinescopeSrc> hls;
    std::optional<KinescopeSrc> shakahls;
};
struct KinescopeMeta {
    std::optional<double> duration;
    std::optional<std::string> type;
};
struct KinescopeItem {
    std::optional<KinescopeSources> sources;
    std::optional<KinescopeMeta> meta;
    std::optional<json::Value> drm;
    std::optional<json::Value> poster;
    std::optional<std::string> title;
};

// What the player page yields: the first item's meta, title and poster, and
// the request for its HLS stream (headers without Referer, the player page
// as page URL).
struct KinescopeStream {
    std::optional<KinescopeMeta> meta;
    std::optional<std::string> title;
    std::optional<json::Value> poster;
    core::AnalysisRequest request;
};

// The text of the object assigned to "playerOptions" in a page, braces
// included; none when the page has no complete one. The scan reads at most
// kPlayerOptionsScanFactor times the page's size in all (a page full of
// unclosed objects would otherwise cost the square of its size), and gives
// up with none as soon as `stop` is requested.
[[nodiscard]] std::optional<std::string_view> find_player_options(std::string_view page,
                                                                  std::stop_token stop = {});
inline constexpr std::size_t kPlayerOptionsScanFactor = 4;

// The DRM system named by an item's "drm" value; none when not protected.
[[nodiscard]] std::optional<core::DrmSystem> kinescope_drm_system(
    const std::optional<json::Value>& drm);

// The stream address: "hls" src, else "shakahls" src; none without either.
[[nodiscard]] std::optional<std::string> kinescope_stream_url(
    const std::optional<KinescopeSources>& sources);

// The pairs whose name is not "Referer" (ASCII case ignored), in order.
[[nodiscard]] core::Headers headers_without_referer(const core::Headers& headers);

// Reads the player options object; the error is the JSON reader's description.
[[nodiscard]] json::Result<std::vector<KinescopeItem>> read_player_options(
    std::string_view object_text);

class KinescopeProvider final : public core::Provider {
  public:
    explicit KinescopeProvider(ProviderHttp http) : http_(std::move(http)) {}

    [[nodiscard]] std::string_view name() const override { return "kinescope"; }
    // 95 for a player link on the service's host (/<id> or /embed/<id>), else 0.
    [[nodiscard]] std::uint8_t score(const core::AnalysisRequest& request) const override;
    [[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::stop_token stop) const override;
    [[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan(
        const core::MediaInfo& info, const core::Selection& selection,
        const core::AnalysisRequest& request, std::stop_token stop) const override;

    // Reads the player page of the request.
    [[nodiscard]] Result<KinescopeStream, core::ProviderError> analyze_kinescope(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::stop_token stop) const;

  private:
    ProviderHttp http_;
};

}  // namespace rurov::providers
