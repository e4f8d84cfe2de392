#pragma once

// The start of the browser bridge inside the desktop program, run once at
// start-up after the state and the windows exist: the token file, the file
// naming this program (for rurov-host to start it), the native-messaging
// manifests of the browsers, then the bridge status, the progress pump and
// the socket server. It never fails towards its caller: a failure becomes
// the `error` of the bridge status and the bridge stays off.
//
// Files, in the program's data folder (kept 0700): "bridge.token" (0600,
// 64 hex characters, kept while it holds at least 32 bytes),
// "rurov-desktop.path" (this program's path), and the two manifests
// "<host name>.chrome.json" and "<host name>.firefox.json". Each browser's
// per-user NativeMessagingHosts folder gets a copy named "<host name>.json".
// Every file is written whole to a temporary name and then renamed.

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rurov/app/bridge_handler.hpp"
#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/base/result.hpp"
#include "rurov/bridge/server.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::app {

// The native-messaging host's name, as the extension connects to it.
inline constexpr std::string_view kNativeHostName = "app.rurov.host";
// The ids of the program's extension in Chrome (and Chromium, Edge) and Firefox.
// The Chrome id is the one its public key gives (bridge_e2e/extension holds
// that key for the browser test).
inline constexpr std::string_view kChromeExtensionId = "ehopnonbhbplpaiikhaahpjhlfgnombb";
inline constexpr std::string_view kFirefoxExtensionId = "bridge@rurov.app";
inline constexpr std::string_view kNativeHostDescription = "RUROV: связь браузера с приложением";

// Where one browser looks for native-messaging hosts of this user.
struct BrowserFolder {
    std::string name;  // "Chrome", "Chromium", "Edge", "Firefox"
    std::filesystem::path folder;
    bool firefox = false;  // takes the Firefox manifest
};

// Chrome, Chromium and Edge under $XDG_CONFIG_HOME (else ~/.config), Firefox
// under ~/.mozilla. Empty when no home folder is known.
[[nodiscard]] std::vector<BrowserFolder> default_browser_folders();

struct BridgeSetupOptions {
    std::optional<std::filesystem::path> data_dir;            // none: the step stops
    std::filesystem::path executable;                         // this program
    std::vector<std::filesystem::path> host_candidates;       // first regular file wins
    std::vector<std::filesystem::path> extension_candidates;  // first folder wins
    std::vector<BrowserFolder> browsers;
    // Where the server listens, or why no place could be found for it (the
    // status names that error).
    Result<std::filesystem::path, platform::OsError> socket = fail(platform::OsError{ENOENT});
    bool allow_local = false;  // RUROV_ALLOW_LOCAL is exactly "1"

    // This process's values: platform::app_data_dir(), /proc/self/exe,
    // rurov-host beside it (then in the build tree), the browsers' folders,
    // the bridge socket and the environment.
    [[nodiscard]] static BridgeSetupOptions defaults();
};

// The manifest text (members in their fixed order, two-space layout, no
// final line end) for Chrome-like browsers or for Firefox.
[[nodiscard]] std::string manifest_text(const std::filesystem::path& host_path, bool firefox);

// Writes both manifests into `bridge_dir` (an error is the text to show) and
// a copy into each browser's folder; a browser whose folder cannot be
// written is reported as not registered.
[[nodiscard]] Result<std::vector<BrowserRegistration>, std::string> register_browsers(
    const std::filesystem::path& bridge_dir, const std::filesystem::path& host_path,
    const std::vector<BrowserFolder>& browsers);

// The token to use, kept from `file` or made new and written there.
// The error is the text to show.
[[nodiscard]] Result<std::string, std::string> ensure_token(const std::filesystem::path& file);

// Everything the running bridge owns; destroying it stops the pump and the
// server (the program keeps it until it exits).
class BridgeRuntime {
  public:
    std::shared_ptr<AppBridgeHandler> handler;
    std::unique_ptr<ProgressPump> pump;
    std::unique_ptr<bridge::BridgeServer> server;
};

// Runs the start-up steps and publishes the outcome in shell.bridge_status()
// (when the shell has one). Returns the running bridge, or null when a step
// stopped it. Call once, on the program's main thread.
[[nodiscard]] std::unique_ptr<BridgeRuntime> bridge_setup(
    std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
    const BridgeSetupOptions& options = BridgeSetupOptions::defaults());

}  // namespace rurov::app
