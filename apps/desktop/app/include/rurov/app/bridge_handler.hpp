#pragma once

// The desktop program's answers to browser requests, the progress summary
// the extension shows, and the pump that pushes it every two seconds.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/base/version.hpp"
#include "rurov/bridge/push.hpp"
#include "rurov/bridge/session.hpp"
#include "rurov/core/media.hpp"
#include "rurov/download/progress.hpp"

namespace rurov::app {

// The version the bridge announces in its welcome.
inline constexpr std::string_view kBridgeAppVersion = rurov::kVersion;

// How long an analysis made for the browser is reused (whole seconds: up to 599).
inline constexpr std::chrono::seconds kAnalysisCacheLife{600};

// The number of running downloads and their summed speed; {0, 0} when the
// services did not start. Any thread.
[[nodiscard]] protocol::msg::Progress bridge_progress(AppState& state);
// The summary of one progress snapshot: records without a known speed add
// nothing; a sum that is not a positive number gives 0, one past 2^64-1 the
// largest value, anything else is cut to whole bytes.
[[nodiscard]] protocol::msg::Progress progress_summary(
    const std::vector<download::TaskProgress>& records);

// One handler for every bridge connection; called from their threads at once.
// hello: welcome; open_in_app: focus the window, hand the link to the page
// ("bridge://open"), ok; analyze: choices; download: started; focus: ok;
// status: progress. Failures are error replies with code failed.
class AppBridgeHandler final : public bridge::BridgeHandler {
  public:
    AppBridgeHandler(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell);

    protocol::Body handle(const protocol::Body& request, std::stop_token stop) override;

    // The analysis shared by analyze and download: the last one made for the
    // same link and page link (byte for byte) when younger than 600 s, else
    // a new one (DRM and empty results refused, the title filled from the
    // request's when the media has none). Errors are the user's texts.
    [[nodiscard]] Result<core::MediaInfo, std::string> bridge_analyze(
        const std::string& url, const std::optional<std::string>& page_url,
        const std::optional<std::string>& title, std::stop_token stop = {});

  private:
    struct CachedAnalysis {
        core::MediaInfo info;
        std::string url;
        std::optional<std::string> page_url;
        std::chrono::steady_clock::time_point stored_at;
    };

    protocol::Body open_in_app(const protocol::msg::OpenInApp& r);
    protocol::Body analyze(const protocol::msg::Analyze& r, std::stop_token stop);
    protocol::Body download(const protocol::msg::Download& r, std::stop_token stop);

    std::shared_ptr<AppState> state_;
    std::shared_ptr<Shell> shell_;
    std::mutex cache_mutex_;
    std::optional<CachedAnalysis> cache_;
};

// Every two seconds, while at least one connection listens, sends
// bridge_progress on the push channel. Stops when destroyed.
class ProgressPump {
  public:
    ProgressPump(std::shared_ptr<AppState> state, bridge::PushSender push,
                 std::chrono::milliseconds period = std::chrono::seconds(2));
    ~ProgressPump();
    ProgressPump(const ProgressPump&) = delete;
    ProgressPump& operator=(const ProgressPump&) = delete;

  private:
    std::jthread thread_;
};

}  // namespace rurov::app
