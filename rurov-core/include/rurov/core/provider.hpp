#pragma once

// The provider interface: one implementation per kind of source. Providers are
// shared by every concurrent call (from any thread) and keep no per-call state.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"

namespace rurov::core {

// One analysis or planning call's input, owned by the caller and lent to the
// provider for the call (a provider copies what it keeps).
struct AnalysisRequest {
    url::Url url;                      // as parse_input returned it
    Headers headers;                   // extra request headers sent with every provider request
    std::optional<url::Url> page_url;  // the page on which the link was found

    bool operator==(const AnalysisRequest&) const = default;
};

class Provider {
  public:
    virtual ~Provider() = default;

    // The fixed, registry-unique name, also written into `MediaInfo::provider`.
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Confidence 0..255 that the link is this provider's kind (0: not mine).
    // Looks at the request alone: cheap, no I/O.
    [[nodiscard]] virtual std::uint8_t score(const AnalysisRequest& request) const = 0;

    // Blocking. `unsupported` when, looking closer, the link is not this
    // provider's kind; any other error when it is but cannot be served.
    // Once `stop` is requested the call returns promptly; its result is then
    // discarded by the caller.
    [[nodiscard]] virtual Result<MediaInfo, ProviderError> analyze(const AnalysisRequest& request,
                                                                   std::string_view user_agent,
                                                                   std::stop_token stop) const = 0;

    // Blocking. The plan for `selection` of `info`, which may come from an
    // earlier analysis kept by the page or by a task. Stops as analyze does.
    [[nodiscard]] virtual Result<DownloadPlan, ProviderError> plan(const MediaInfo& info,
                                                                   const Selection& selection,
                                                                   const AnalysisRequest& request,
                                                                   std::stop_token stop) const = 0;
};

}  // namespace rurov::core
