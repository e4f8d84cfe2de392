#include <algorithm>

#include "rurov/core/engine.hpp"

namespace rurov::core {

namespace {

// The host as the URL writes it (IPv6 in brackets), or the whole URL when it
// has none.
std::string host_for_step(const url::Url& url) {
    if (url.host_value().has_value()) {
        std::string host = url.hostname();
        if (!host.empty())
            return host;
    }
    return url.href();
}

}  // namespace

Result<MediaInfo, ProviderError> resolve(const ProviderManager& providers,
                                         const AnalysisRequest& request,
                                         std::string_view user_agent, std::stop_token stop) {
    struct Candidate {
        std::uint8_t score;
        const Provider* provider;
    };
    std::vector<Candidate> candidates;
    for (const auto& p : providers.providers()) {
        if (!p)
            continue;
        const std::uint8_t score = p->score(request);
        if (score > 0)
            candidates.push_back({score, p.get()});
    }
    if (candidates.empty()) {
        return rurov::fail(ProviderError::unsupported(
            "Источник не поддерживается",
            {"Ни один модуль не распознал адрес " + host_for_step(request.url)}));
    }
    // Stable: equal scores keep registry order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::vector<std::string> steps;
    std::optional<std::string> first_reason;
    for (const auto& c : candidates) {
        if (stop.stop_requested()) {
            return rurov::fail(ProviderError::network("analysis cancelled"));
        }
        auto result = c.provider->analyze(request, user_agent, stop);
        if (result)
            return std::move(*result);
        ProviderError& e = result.error();
        if (e.kind != ProviderErrorKind::unsupported)
            return rurov::fail(std::move(e));
        steps.push_back(std::string(c.provider->name()) + ": " + e.reason());
        for (auto& s : e.diagnostics.steps)
            steps.push_back(std::move(s));
        if (e.guard_refusal) {
            // The guard refused the link or where it leads: no other provider
            // may fetch the same target (yt-dlp would, unguarded).
            return rurov::fail(ProviderError::blocked(std::move(e.detail), std::move(steps)));
        }
        if (!first_reason)
            first_reason = std::move(e.detail);
    }
    return rurov::fail(ProviderError::unsupported(std::move(*first_reason), std::move(steps)));
}

}  // namespace rurov::core
