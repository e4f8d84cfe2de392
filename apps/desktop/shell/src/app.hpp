#pragma once

// rurov-desktop's shell: the GTK windows with their web views, the page
// transport, the built-in commands, window rules, the mini panel, the tray and
// the desktop services, around the command layer.
//
// Threads: every GTK and WebKit call happens on the main thread. The public
// methods marked "any thread" post their work there; the others must be
// called on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "caret_blink.hpp"
#include "held_replies.hpp"
#include "placement.hpp"
#include "rurov/app/bridge_setup.hpp"
#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"
#include "rurov/platform/work_queue.hpp"

namespace rurov::shell {

namespace update = app::update;

// Watches every answered call; the end-to-end test binary logs them. Every
// page call, built-ins included, is answered with the command layer's reply.
using CallObserver = std::function<void(std::string_view label, std::string_view cmd,
                                        const app::CommandReply& reply)>;

// Hooks of the end-to-end test program; the shipped program sets none.
struct TestHooks {
    CallObserver observer;                   // sees every answered call
    std::string main_script;                 // evaluated in the main page after each load
    std::string mini_script;                 // evaluated in the mini panel's page after each load
    std::function<bool()> downloads_active;  // stands in for the download manager's answer
    // Sees, on the GTK thread, the rectangles the main view repaints in each
    // frame, as "x,y,w,h" in window pixels joined by spaces.
    std::function<void(std::string_view)> repainted;
};

// What the start-up gives the shell beyond its constants.
struct ShellOptions {
    update::Config update;
    TestHooks hooks;
};

class Tray;

class DesktopApp {
  public:
    DesktopApp(AssetTable page, AssetTable icons, ShellOptions options);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the whole program on the calling (main) thread; returns the exit code.
    int run(int argc, char** argv);

    // --- any thread -------------------------------------------------------
    // Runs `fn` on the main thread, later.
    static void post(std::function<void()> fn);
    // Sends an event to every view that listens for it, or only to `label`'s.
    void emit(std::string event, std::string payload_json, std::optional<std::string> label = {});
    // Shows a desktop notification (on the desktop worker, best effort).
    void notify(std::string title, std::string body);
    // Asks the main loop to end the program with `code`.
    void exit(int code);

    // --- main thread ------------------------------------------------------
    // Un-minimizes, shows and focuses `main` (any thread: posted when
    // called from another).
    void focus_main_window();
    Status<std::string> open_mini_panel();
    void apply_mini_pinned(bool pinned);
    [[nodiscard]] bool mini_pinned() const { return mini_state_->pinned.load(); }
    // Tray callbacks.
    void on_tray_activate(std::int32_t x, std::int32_t y);
    void on_tray_menu(std::string_view item);

  private:
    struct View;
    struct Pending;
    class CommandShell;
    friend class CommandShell;
    friend struct BuiltinCall;

    // Stops the program with a message, in debug builds, when called off the
    // main thread: GTK and WebKit may only be touched from there.
    void require_main_thread(const char* what) const;
    // Runs `job` on the desktop worker (openers, notifications), off the main thread.
    void on_worker(std::function<void()> job);
    // Whether a download job runs (close to tray); never waits.
    bool downloads_active();

    bool create_main_window();
    // `related`: a view whose web process the new view shares (none: its own).
    // Without `load_now` the page is asked for later (load_after_first_frame).
    View* create_view(std::string label, std::string_view page, WebKitWebView* related,
                      bool load_now = true);
    // Asks for the view's page once its window has drawn its first frame, or
    // after kFirstFrameWait should none come.
    void load_after_first_frame(View& v, std::string_view page);
    static void load_pending_page(View& v);
    // Drops what waits for the window's first frame (the page stays pending).
    static void stop_waiting_for_first_frame(View& v);
    View* find_view(std::string_view label);
    Result<View*, std::string> get_or_create_mini();
    void place_mini(View& v, double ax, double ay);
    // Hides the panel; its page stays and its task events wait for the
    // next showing.
    void hide_mini(View& v);
    // Hands the page the events held while hidden, then shows and focuses it.
    void show_mini(View& v);
    // Once the main page says its first task list is in
    // ("plugin:page|tasks_listed"): the panel's window and page are made,
    // hidden, a little later, so that its first opening shows the rows at
    // once, as the later ones do. Once per run.
    void prepare_mini_soon();
    void prepare_mini();
    std::optional<WorkArea> work_area_at(double ax, double ay, bool primary_only);

    void handle_message(View& v, const json::Value& message, app::ReplyFn reply);
    void handle_builtin(View& v, std::string_view key, const json::Value& args, app::ReplyFn reply);
    void handle_command(View& v, std::string_view cmd, json::Value args, app::ReplyFn reply);
    void deliver(const std::string& event, const std::string& payload,
                 const std::optional<std::string>& label);
    // Keeps a task event for a hidden panel; false when it goes at once.
    static bool hold_event(View& v, const std::string& event, const std::string& payload);
    // Runs the held events in the page in the order they came; holds no more.
    void release_events(View& v);

    bool on_main_close_request();
    // Without a tray host: asks whether to keep the downloads going in the
    // minimised window or to quit.
    void ask_quit_or_keep();
    void keep_in_background();
    // Pauses the running downloads so that the next start goes on with them,
    // then ends the program.
    void quit_holding_downloads();
    // How long quitting waits for the running jobs to store their progress.
    static constexpr auto kQuitJobsWait = std::chrono::seconds(5);
    void on_mini_focus_out();

    // GTK signal trampolines.
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean on_script_message_reply(WebKitUserContentManager*, JSCValue*,
                                            WebKitScriptMessageReply*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_scheme_request(WebKitURISchemeRequest*, gpointer);

    AssetTable page_;
    AssetTable icons_;
    ShellOptions options_;
    // Before the views: their widgets call it until they go.
    std::unique_ptr<CaretBlinkPause> caret_blink_;
    std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
    GdkPixbuf* icon_ = nullptr;
    std::thread::id main_thread_;
    // Shell-managed values of the command layer.
    std::shared_ptr<app::MiniPanelState> mini_state_ = std::make_shared<app::MiniPanelState>();
    std::shared_ptr<app::GlassFlags> glass_ = std::make_shared<app::GlassFlags>();
    std::shared_ptr<app::BridgeStatus> bridge_ = std::make_shared<app::BridgeStatus>();
    std::shared_ptr<app::PendingOpen> pending_ = std::make_shared<app::PendingOpen>();
    std::shared_ptr<app::Shell> shell_;  // a CommandShell
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<app::BridgeRuntime> bridge_runtime_;  // null when the bridge stayed off
    std::optional<std::chrono::steady_clock::time_point> last_hidden_;
    std::optional<std::chrono::steady_clock::time_point> last_activate_;
    bool mini_prepared_ = false;  // prepare_mini_soon has run
    std::unique_ptr<Tray> tray_;
    GtkWidget* quit_question_ = nullptr;  // the open quit question, if any
    int exit_code_ = 0;
    // The program an installed update restarts into, once the main loop has
    // ended as a quit ends it.
    std::optional<std::filesystem::path> restart_program_;
    bool focus_when_created_ = false;  // a hand-over came before the main window
    std::uint64_t next_listener_ = 1;
    HeldReplies replies_;

    // The desktop worker: notifications and openers run here, off the main
    // thread, one after another in the order they came.
    platform::WorkQueue worker_{1, 1};
};

}  // namespace rurov::shell
