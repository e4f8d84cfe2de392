#include "rurov/core/engine.hpp"

#include <algorithm>

#include "rurov/core/link.hpp"

namespace rurov::core {

std::shared_ptr<const Provider> ProviderManager::find(std::string_view name) const {
    for (const auto& p : providers_) {
        if (p && p->name() == name)
            return p;
    }
    return nullptr;
}

Engine::Engine(ProviderManager providers, std::string user_agent,
               std::shared_ptr<SettingsRepository> settings, bool allow_local)
    : providers_(std::move(providers)),
      user_agent_(std::move(user_agent)),
      settings_(std::move(settings)),
      allow_local_(allow_local) {}

Result<MediaInfo, ProviderError> Engine::analyze(const AnalysisRequest& request,
                                                 std::stop_token stop) const {
    return resolve(providers_, request, user_agent_, std::move(stop));
}

Result<DownloadPlan, ProviderError> Engine::plan(const AnalysisRequest& request,
                                                 const MediaInfo& info, const Selection& selection,
                                                 std::stop_token stop) const {
    const auto provider = providers_.find(info.provider);
    if (!provider) {
        return rurov::fail(ProviderError::unsupported("Источник «" + info.provider +
                                                      "» больше не поддерживается"));
    }
    return provider->plan(info, selection, request, std::move(stop));
}

Result<Settings, EngineError> Engine::settings() const {
    if (!settings_)
        return rurov::fail(EngineError::store_failure("no settings store"));
    auto loaded = settings_->load();
    if (!loaded)
        return rurov::fail(EngineError::store_failure(std::move(loaded.error())));
    return std::move(*loaded);
}

Result<Settings, EngineError> Engine::save_settings(Settings settings) const {
    if (!settings_)
        return rurov::fail(EngineError::store_failure("no settings store"));
    Settings normalized = normalize_settings(std::move(settings));
    auto saved = settings_->save(normalized);
    if (!saved)
        return rurov::fail(EngineError::store_failure(std::move(saved.error())));
    return normalized;
}

Result<AnalysisRequest, EngineError> build_request(std::string_view link,
                                                   std::optional<std::string_view> page_url,
                                                   bool allow_local) {
    auto url = parse_input(link, allow_local);
    if (!url)
        return rurov::fail(EngineError::from(std::move(url.error())));
    AnalysisRequest request;
    request.url = std::move(*url);
    if (page_url) {
        // An unusable page address is dropped without a word: the link alone
        // is still worth analysing.
        if (auto page = parse_input(*page_url, allow_local))
            request.page_url = std::move(*page);
    }
    return request;
}

}  // namespace rurov::core
