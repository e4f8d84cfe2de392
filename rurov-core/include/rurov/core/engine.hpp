#pragma once

// The provider registry and the engine: which provider serves a link, how to
// download a chosen variant, and the current settings. Everything here is
// immutable after construction and safe to share between threads; calls block
// and are never made on the UI thread.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/core/settings.hpp"

namespace rurov::core {

// The registered providers in registry order, which also breaks ties of
// equal scores. Never changed after construction.
class ProviderManager {
  public:
    ProviderManager() = default;
    explicit ProviderManager(std::vector<std::shared_ptr<const Provider>> providers)
        : providers_(std::move(providers)) {}

    [[nodiscard]] const std::vector<std::shared_ptr<const Provider>>& providers() const {
        return providers_;
    }
    // The first provider in registry order with exactly this name, or nullptr.
    [[nodiscard]] std::shared_ptr<const Provider> find(std::string_view name) const;

  private:
    std::vector<std::shared_ptr<const Provider>> providers_;
};

// Asks the providers that score the request above 0, highest score first
// (ties in registry order), one after another; returns the first description.
// `unsupported` answers are collected (a "{name}: {reason}" line, then the
// provider's own steps) and returned together, with the first reason, only when
// no provider accepts; any other error is returned at once. With no candidate
// at all: unsupported "Источник не поддерживается" with the single step
// "Ни один модуль не распознал адрес {host}".
// When `stop` is requested no further provider is asked.
[[nodiscard]] Result<MediaInfo, ProviderError> resolve(const ProviderManager& providers,
                                                       const AnalysisRequest& request,
                                                       std::string_view user_agent,
                                                       std::stop_token stop = {});

class Engine {
  public:
    Engine(ProviderManager providers, std::string user_agent,
           std::shared_ptr<SettingsRepository> settings, bool allow_local);

    [[nodiscard]] const ProviderManager& providers() const { return providers_; }
    [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
    [[nodiscard]] const std::shared_ptr<SettingsRepository>& settings_repository() const {
        return settings_;
    }
    // True when local and internal addresses may be reached (RUROV_ALLOW_LOCAL=1 at start-up).
    [[nodiscard]] bool allow_local() const { return allow_local_; }

    // resolve() over the registry with the engine's User-Agent.
    [[nodiscard]] Result<MediaInfo, ProviderError> analyze(const AnalysisRequest& request,
                                                           std::stop_token stop = {}) const;

    // The plan of the provider named by `info.provider` (exact, case-sensitive
    // match; scores play no part), returned unchanged. No such provider:
    // unsupported "Источник «{name}» больше не поддерживается" without steps.
    [[nodiscard]] Result<DownloadPlan, ProviderError> plan(const AnalysisRequest& request,
                                                           const MediaInfo& info,
                                                           const Selection& selection,
                                                           std::stop_token stop = {}) const;

    // The stored settings, or an error of kind store with the store's text.
    [[nodiscard]] Result<Settings, EngineError> settings() const;
    // Normalises and stores `settings`; the stored record, or kind store
    // (nothing changed then).
    [[nodiscard]] Result<Settings, EngineError> save_settings(Settings settings) const;

  private:
    ProviderManager providers_;
    std::string user_agent_;
    std::shared_ptr<SettingsRepository> settings_;
    bool allow_local_ = false;
};

// The request for a link and the optional page it was found on: the link must
// pass parse_input (else an EngineError of kind input); a page URL that does
// not is left out silently. Headers start empty.
[[nodiscard]] Result<AnalysisRequest, EngineError> build_request(
    std::string_view link, std::optional<std::string_view> page_url, bool allow_local);

}  // namespace rurov::core
