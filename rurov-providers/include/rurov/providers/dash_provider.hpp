#pragma once

// The "dash" provider: links whose path ends in ".mpd". Its analysis offers
// the manifest's video and audio representations whose segments can be worked
// out; its plan names the chosen representations for the stream runner, which
// fetches and expands the manifest again at download time. Variants, tracks
// and plans call a representation by its key (DashRepresentation::key), so a
// choice in a set whose ids another set repeats is taken from that set.
//
// All operations block the calling thread while they fetch and end promptly
// when `stop` is requested. Nothing is kept between calls: every analysis and
// plan fetches and reads the manifest anew; any number may run at once.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/http_provider.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::providers {

// Fetches the request's manifest (with the request's headers) and reads it.
// A manifest with content protection gives the drm error.
[[nodiscard]] Result<DashManifest, core::ProviderError> fetch_mpd(
    const ProviderHttp& http, const core::AnalysisRequest& request, std::string_view user_agent,
    std::stop_token stop = {});

// The analysis; the result carries `provider_name` so that planning reaches
// this module again (the http provider hands DASH answers over as "dash").
[[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze_dash(
    const ProviderHttp& http, std::string_view provider_name, const core::AnalysisRequest& request,
    std::string_view user_agent, std::stop_token stop = {});

// The dash plan of `selection` for the request's manifest.
[[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan_dash(
    const ProviderHttp& http, const core::Selection& selection,
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop = {});

// The keys of the Video and Audio representations whose segments expand, in
// manifest order, and the first expansion failure met (if any).
struct ExpandableIds {
    std::vector<std::string> ids;
    std::optional<core::ProviderError> first_failure;
};
[[nodiscard]] ExpandableIds expandable_representation_ids(const DashManifest& manifest,
                                                          std::stop_token stop = {});

// The representations of `kind`, highest height first (absent counts as 0),
// then highest bandwidth; equal ones keep manifest order.
[[nodiscard]] std::vector<const DashRepresentation*> sorted_representations(
    const DashManifest& manifest, ContentKind kind);

// Whether `codecs` names an audio codec family (mp4a, opus, ac-3, ec-3).
[[nodiscard]] bool has_audio_codec(const DashRepresentation& representation);

// webm, m4a (audio in mp4), mp4 or unknown, from the MIME type.
[[nodiscard]] core::Container dash_container(const DashRepresentation& representation);

// What the http provider runs for links answered with a DASH content type.
[[nodiscard]] DashHandover dash_handover();

class DashProvider final : public core::Provider {
  public:
    explicit DashProvider(ProviderHttp http) : http_(std::move(http)) {}

    [[nodiscard]] std::string_view name() const override { return "dash"; }
    // 90 when the URL path ends with ".mpd" (ASCII case ignored), else 0.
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
