#pragma once

// The provider clients and the provider registry in registry order: "http",
// "hls", "dash", "kinescope", "ytdlp". The DASH and yt-dlp providers come
// from their own modules and are passed in; an absent one is left out.

#include <memory>

#include "rurov/core/engine.hpp"
#include "rurov/core/provider.hpp"
#include "rurov/providers/http_provider.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::providers {

// The two provider clients (read time-out 30 s, 20 s for a whole request):
// `shared` serves the hls, dash and kinescope providers, `direct` the http
// provider alone.
struct ProviderClients {
    ProviderHttp shared;
    ProviderHttp direct;
};

[[nodiscard]] ProviderClients build_provider_clients(bool allow_local);

struct OptionalProviders {
    std::shared_ptr<const core::Provider> dash;   // registered third when present
    DashHandover dash_handover;                   // what the http provider runs for DASH answers
    std::shared_ptr<const core::Provider> ytdlp;  // registered fifth when present
};

[[nodiscard]] core::ProviderManager make_provider_registry(const ProviderClients& clients,
                                                           OptionalProviders optional = {});

}  // namespace rurov::providers
