#pragma once

// What the command layer needs of the desktop shell, and the shell-managed
// values that the window, bridge and update queries read.
//
// The GTK program implements Shell (posting GTK work to its main thread);
// rurov-dev and the tests use a recording fake (rurov/app/testing/fake_shell.hpp).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/app/updater.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"

namespace rurov::app {

// The mini panel's pinned flag (false at start). While it is false the shell
// hides the `mini` window when it loses the focus.
struct MiniPanelState {
    std::atomic<bool> pinned{false};
};

// Whether each window's translucent backdrop was applied.
struct GlassFlags {
    std::atomic<bool> main{false};
    std::atomic<bool> mini{false};
};

// One browser whose native-messaging host registration was attempted.
struct BrowserRegistration {
    std::string name;  // "Chrome", "Edge", "Firefox"
    bool registered = false;

    bool operator==(const BrowserRegistration&) const = default;
};

// How the browser bridge started.
struct BridgeStatusRecord {
    bool running = false;
    std::optional<std::string> host_path;
    std::vector<BrowserRegistration> browsers;
    std::optional<std::string> extension_dir;
    std::optional<std::string> error;

    bool operator==(const BridgeStatusRecord&) const = default;
};

// The bridge status under its lock; written by the bridge, copied by the
// commands. Any thread.
class BridgeStatus {
  public:
    [[nodiscard]] BridgeStatusRecord get() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void set(BridgeStatusRecord record) {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }
    // Changes the record in place under the lock.
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(record_);
    }

  private:
    mutable std::mutex mutex_;
    BridgeStatusRecord record_;
};

// A link handed over by the browser for the page to open.
struct PendingOpenRequest {
    std::string url;
    std::optional<std::string> page_url;
    std::optional<std::string> title;

    bool operator==(const PendingOpenRequest&) const = default;
};

// The last handed-over link: replaced by the bridge, taken once by the page.
class PendingOpen {
  public:
    void replace(PendingOpenRequest request) {
        std::lock_guard lock(mutex_);
        value_ = std::move(request);
    }
    [[nodiscard]] std::optional<PendingOpenRequest> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(value_);
        value_.reset();
        return out;
    }

  private:
    std::mutex mutex_;
    std::optional<PendingOpenRequest> value_;
};

// The answer of a command exactly as the page receives it: `json` is the
// text of one JSON value, resolved with (`ok`) or rejected with.
struct CommandReply {
    bool ok = true;
    std::string json;
    // The page gets `json` itself as the answer, outside the {ok}/{err}
    // envelope: a piece of a long reply, which the page asked for as such.
    bool bare = false;

    [[nodiscard]] static CommandReply resolve(const json::Value& value) {
        return {true, json::write(value)};
    }
    [[nodiscard]] static CommandReply resolve_text(std::string json_text) {
        return {true, std::move(json_text)};
    }
    [[nodiscard]] static CommandReply resolve_bare(std::string text) {
        return {true, std::move(text), true};
    }
    [[nodiscard]] static CommandReply reject(const json::Value& value) {
        return {false, json::write(value)};
    }
    // A rejection with a plain text, sent as a JSON string.
    [[nodiscard]] static CommandReply reject_message(std::string_view text) {
        return {false, json::quote(text)};
    }

    bool operator==(const CommandReply&) const = default;
};

using ReplyFn = std::function<void(CommandReply)>;

// What the commands need of the desktop. Every function may be called from
// any thread (commands run on worker threads, the event forwarder on its
// own); the implementation posts window work to its UI thread. Nothing here
// may wait on the UI thread for long: event, notification and reveal calls
// return before the work is done and drop their failures.
class Shell {
  public:
    virtual ~Shell() = default;

    // Emits `event` with a payload (JSON text) to every window.
    virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
    // Emits `event` to the window labelled `label` only.
    virtual void emit_to(std::string_view label, std::string_view event,
                         std::string_view payload_json) = 0;
    // Shows a desktop notification; `title` and `body` are plain text (the
    // implementation escapes them for its notification markup).
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Opens a file or folder with the desktop's default handler; the error is
    // the text the page shows.
    [[nodiscard]] virtual Status<std::string> open_path(const std::string& path) = 0;
    // Shows the file selected in its folder (the file manager's D-Bus
    // interface, else the folder alone).
    [[nodiscard]] virtual Status<std::string> reveal_in_folder(const std::string& path) = 0;

    // Window work of the synchronous commands; called on the UI thread.
    // Un-minimizes, shows and focuses `main`; nothing when there is none.
    virtual void focus_main_window() = 0;
    // Creates or shows the mini panel.
    [[nodiscard]] virtual Status<std::string> open_mini_panel() = 0;
    // Whether the calling view fills its window alone (glass_enabled refuses
    // otherwise with "current webview is not a WebviewWindow").
    [[nodiscard]] virtual bool is_window_view(std::string_view label) {
        (void)label;
        return true;
    }

    // The shell-managed values; nullptr while not registered.
    [[nodiscard]] virtual std::shared_ptr<MiniPanelState> mini_panel_state() { return nullptr; }
    [[nodiscard]] virtual std::shared_ptr<GlassFlags> glass_flags() { return nullptr; }
    [[nodiscard]] virtual std::shared_ptr<BridgeStatus> bridge_status() { return nullptr; }
    [[nodiscard]] virtual std::shared_ptr<PendingOpen> pending_open() { return nullptr; }

    // The compiled-in update source (endpoint, public key, running version);
    // an empty endpoint means a build without updates.
    [[nodiscard]] virtual update::Config update_config() const { return {}; }
    // After an update was installed over `program`: the new program takes
    // this process's place (the call does not come back in the shipped
    // program; a stand-in may record it and return).
    virtual void restart_into(const std::filesystem::path& program) = 0;
};

// Stores the flag in MiniPanelState (when registered) and emits
// "mini://pinned" {"pinned": flag} to the `mini` window, on every call.
void apply_mini_pinned(Shell& shell, bool pinned);

}  // namespace rurov::app
