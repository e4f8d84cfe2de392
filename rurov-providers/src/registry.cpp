/*
 * Builds the HTTP clients and the ordered provider list handed to the ProviderManager. The HTTP
 * provider uses the direct client, while HLS and Kinescope use the shared one; an optional
 * provider that is null is left out.
 */
#include "rurov/providers/registry.hpp"

#include "kinescope.hpp"
#include "rurov/providers/hls_provider.hpp"

namespace rurov::providers {

ProviderClients build_provider_clients(bool allow_local) {
    core::NetConfig config;
    config.timeout = std::chrono::seconds(30);
    config.total_timeout = std::chrono::seconds(20);
    config.allow_local = allow_local;
    // Two clients are built from one config. `allow_local` is also kept beside each, since
    // fetch_text checks the address before it performs a request.
    return ProviderClients{ProviderHttp{core::build_http_client(config), allow_local},
                           ProviderHttp{core::build_http_client(config), allow_local}};
}

core::ProviderManager make_provider_registry(const ProviderClients& clients,
                                             OptionalProviders optional) {
    std::vector<std::shared_ptr<const core::Provider>> list;
    list.push_back(
        std::make_shared<HttpProvider>(clients.direct, std::move(optional.dash_handover)));
    list.push_back(std::make_shared<HlsProvider>(clients.shared));
    if (optional.dash)
        list.push_back(std::move(optional.dash));
    list.push_back(std::make_shared<KinescopeProvider>(clients.shared));
    if (optional.ytdlp)
        list.push_back(std::move(optional.ytdlp));
    return core::ProviderManager(std::move(list));
}

}  // namespace rurov::providers
