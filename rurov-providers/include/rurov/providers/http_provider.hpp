#pragma once

// The "http" provider: a link straight to a media file. Its analysis asks the
// server for the headers only (HEAD, or a one-byte ranged GET when HEAD does
// not help) and never downloads the file; a server that declares an HLS or
// DASH content type hands the link to that analysis.
//
// Operations block the calling thread and end promptly when `stop` is
// requested; the provider keeps no state between calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::providers {

// The DASH analysis and plan, run for links whose server answers with a
// "dash+xml" content type. Supplied by the DASH provider's module; empty
// while it is not linked in, in which case such links are unsupported.
struct DashHandover {
    std::function<Result<core::MediaInfo, core::ProviderError>(
        const ProviderHttp&, std::string_view provider_name, const core::AnalysisRequest&,
        std::string_view user_agent, std::stop_token)>
        analyze;
    std::function<Result<core::DownloadPlan, core::ProviderError>(
        const ProviderHttp&, const core::Selection&, const core::AnalysisRequest&,
        std::string_view user_agent, std::stop_token)>
        plan;
};

// What one probe of the server tells about the file.
struct FileProbe {
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> content_type;  // verbatim, parameters included
    std::optional<std::string>
        file_name;  // offered by the server, else the final URL's last segment
    bool supports_range = false;
    bool operator==(const FileProbe&) const = default;
};

// The container named by the extension of a path or file name (ASCII case
// ignored, percent-decoded), or none when it is not a media name.
[[nodiscard]] std::optional<core::Container> container_from_name(std::string_view path_or_name);

// Reads a probe response's headers; `ranged`: the ranged GET answered 206.
[[nodiscard]] FileProbe read_probe_headers(const http::Response& response, bool ranged);

class HttpProvider final : public core::Provider {
  public:
    explicit HttpProvider(ProviderHttp http, DashHandover dash = {})
        : http_(std::move(http)), dash_(std::move(dash)) {}

    [[nodiscard]] std::string_view name() const override { return "http"; }
    // 0 for .m3u8 and .mpd paths, 60 for a known media extension, else 10.
    [[nodiscard]] std::uint8_t score(const core::AnalysisRequest& request) const override;
    [[nodiscard]] Result<core::MediaInfo, core::ProviderError> analyze(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::stop_token stop) const override;
    [[nodiscard]] Result<core::DownloadPlan, core::ProviderError> plan(
        const core::MediaInfo& info, const core::Selection& selection,
        const core::AnalysisRequest& request, std::stop_token stop) const override;

    // The probe: HEAD, then the ranged GET when HEAD does not help. Appends
    // one diagnostic line per request to `steps`.
    [[nodiscard]] Result<FileProbe, core::ProviderError> probe_file(
        const core::AnalysisRequest& request, std::string_view user_agent,
        std::vector<std::string>& steps, std::stop_token stop) const;

  private:
    ProviderHttp http_;
    DashHandover dash_;
};

}  // namespace rurov::providers
