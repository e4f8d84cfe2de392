// Start-up, the desktop worker and posting work to the main thread.

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "context.hpp"
#include "rurov/platform/desktop.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/single_instance.hpp"
#include "start_texts.hpp"
#include "tray.hpp"
#include "view.hpp"

namespace rurov::shell {

namespace {

// A start on a data folder that another RUROV holds without taking hand-overs.
constexpr std::string_view kTextAlreadyRunning = "RUROV уже запущен";
constexpr std::string_view kTextAlreadyRunningBody =
    "RUROV уже работает с этой папкой данных, но не откликнулся. Повторите запуск позже.";
// A start whose data folder's lock file is no file and cannot be made one.
constexpr std::string_view kTextLockUnusable = "Не удалось запустить RUROV";
// An update journal that the start refused (see update::repair_install).
constexpr std::string_view kTextUpdateRefused = "Обновление RUROV не завершено";

GdkPixbuf* load_png(const AssetTable& icons, std::string_view key) {
    auto data = icons.get(key);
    if (!data)
        return nullptr;
    GInputStream* in = g_memory_input_stream_new_from_data(
        g_memdup2(data->data(), data->size()), static_cast<gssize>(data->size()), g_free);
    GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    return pb;
}

}  // namespace

// What the command layer reaches of the desktop.
class DesktopApp::CommandShell final : public app::Shell {
  public:
    explicit CommandShell(DesktopApp& app) : app_(app) {}

    void emit_all(std::string_view event, std::string_view payload) override {
        app_.emit(std::string(event), std::string(payload));
    }
    void emit_to(std::string_view label, std::string_view event,
                 std::string_view payload) override {
        app_.emit(std::string(event), std::string(payload), std::string(label));
    }
    void notify(std::string_view title, std::string_view body) override {
        app_.notify(std::string(title), std::string(body));
    }
    Status<std::string> open_path(const std::string& path) override {
        return platform::open_path(path);
    }
    Status<std::string> reveal_in_folder(const std::string& path) override {
        return platform::reveal_path(path);
    }
    void focus_main_window() override { app_.focus_main_window(); }
    Status<std::string> open_mini_panel() override { return app_.open_mini_panel(); }
    std::shared_ptr<app::MiniPanelState> mini_panel_state() override { return app_.mini_state_; }
    std::shared_ptr<app::GlassFlags> glass_flags() override { return app_.glass_; }
    std::shared_ptr<app::BridgeStatus> bridge_status() override { return app_.bridge_; }
    std::shared_ptr<app::PendingOpen> pending_open() override { return app_.pending_; }
    update::Config update_config() const override { return app_.options_.update; }
    // The downloads are held already (see install_app_update); the main
    // loop ends as a quit ends it, and the exec comes after it.
    void restart_into(const std::filesystem::path& program) override {
        DesktopApp& app = app_;
        DesktopApp::post([&app, program] {
            app.restart_program_ = program;
            app.exit(0);
        });
    }

  private:
    DesktopApp& app_;
};

DesktopApp::DesktopApp(AssetTable page, AssetTable icons, ShellOptions options)
    : page_(page), icons_(icons), options_(std::move(options)) {}

DesktopApp::~DesktopApp() {
    worker_.wait_idle();
    if (icon_ != nullptr)
        g_object_unref(icon_);
}

void DesktopApp::post(std::function<void()> fn) {
    // Always queued, never run on the spot: before the main loop runs nobody
    // owns the main context, and running the work inline would put GTK calls
    // on the calling thread.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void DesktopApp::require_main_thread([[maybe_unused]] const char* what) const {
#ifndef NDEBUG
    if (std::this_thread::get_id() != main_thread_) {
        std::fprintf(stderr, "rurov-desktop: %s called off the main thread\n", what);
        std::abort();
    }
#endif
}

void DesktopApp::exit(int code) {
    post([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

void DesktopApp::on_worker(std::function<void()> job) {
    worker_.post(std::move(job));
}

void DesktopApp::notify(std::string title, std::string body) {
    on_worker([title = std::move(title), body = std::move(body)] {
        (void)platform::notify(context::kProductName, title, body);
    });
}

bool DesktopApp::downloads_active() {
    if (options_.hooks.downloads_active)
        return options_.hooks.downloads_active();
    return state_ != nullptr && state_->has_active_downloads();
}

int DesktopApp::run(int argc, char** argv) {
    main_thread_ = std::this_thread::get_id();
    // An update cut off half-way is finished (or undone) before anything
    // else, so that this program, the host and the tool guard are of one
    // version again.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const auto update_refused = update::repair_install_at_start(args);
    const auto data = platform::app_data_dir();
    if (!data) {
        std::fprintf(stderr, "%s\n", start_failed_text(kTextNoDataFolder).c_str());
        return 101;
    }
    // One instance per data folder (and per runtime folder): a second start
    // hands over and ends before anything else happens (no window, no
    // database). The data folder's lock holds even when the two starts chose
    // different runtime folders.
    auto dir = platform::runtime_dir();
    if (!dir) {
        std::fprintf(stderr, "%s\n", start_failed_text(runtime_folder_text(dir.error())).c_str());
        return 101;
    }
    platform::InstanceMessage message;
    message.working_dir = std::filesystem::current_path().string();
    message.args = args;
    auto instance = platform::acquire_instance(
        platform::InstancePlaces{*data, *dir, platform::runtime_folder_candidates()},
        std::string(context::kPackageName), message,
        [this](platform::InstanceMessage) { post([this] { focus_main_window(); }); });
    if (!instance) {
        std::fprintf(stderr, "%s\n",
                     start_failed_text(instance_failed_text(instance.error().code)).c_str());
        return 101;
    }
    if (std::holds_alternative<platform::HandedOver>(*instance))
        return 0;
    if (std::holds_alternative<platform::AlreadyRunning>(*instance)) {
        // The running program holds the folder but took no hand-over: this
        // start says so (a windowed program's only voice is the desktop's
        // notification) and leaves the folder to it.
        std::fprintf(stderr, "%s: %s\n", kTextAlreadyRunning.data(), data->c_str());
        (void)platform::notify(context::kProductName, kTextAlreadyRunning, kTextAlreadyRunningBody);
        return 0;
    }
    if (const auto* unusable = std::get_if<platform::DataLockUnusable>(&*instance)) {
        // Without the folder's lock a second program could open the same
        // database: this start opens nothing.
        const std::string body = lock_unusable_text(unusable->path, unusable->error.code);
        std::fprintf(stderr, "%s\n", start_failed_text(body).c_str());
        (void)platform::notify(context::kProductName, kTextLockUnusable, body);
        return 101;
    }
    // Said by the program that runs, not by every start that hands over.
    if (update_refused)
        (void)platform::notify(context::kProductName, kTextUpdateRefused, *update_refused);

    // Settings for this program's own engines, which the programs the user
    // opens from it do not get (a browser opened for a link runs as the user
    // set it up); a value the user set is kept.
    // Software painting without the GL compositor (see create_view); the web
    // process reads this at its start.
    platform::set_own_environment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    // Nor the renderer that hands the compositor's frames over as DMA
    // buffers: without the compositor it is never used, and its set-up made
    // the first page load, which holds the main thread, 60-80 ms longer.
    platform::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The page's script engine sizes its heap by the machine's memory: on a
    // machine with many gigabytes it lets garbage pile up by the tens of
    // megabytes (scrolling a long history) before it collects. The page is one
    // small UI whose live data is a few tens of megabytes even with a long
    // history, so the engine sizes its heap as on a 256 MiB machine.
    platform::set_own_environment("JSC_forceRAMSize", "268435456");
    // Nor does it need the script engine's top compiler tier: for a UI's
    // short bursts of work the tiers below it run as fast, while its
    // compilations ran in bursts of thousands of wake-ups a second on the
    // engine's compiler thread, with downloads shown and nothing else asked.
    platform::set_own_environment("JSC_useFTLJIT", "false");
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fprintf(stderr, "%s\n", start_failed_text(kTextNoDisplay).c_str());
        return 101;
    }

    // The application state, as soon as the environment is settled (GTK's
    // start edits it too, and the services read it on their thread): it
    // opens the database and starts the services on a thread of their own,
    // while the window and the page come up. With a long history reading the
    // task table takes longer than the web process needs to start, and the
    // page's first calls wait for it on their workers. A failure stays
    // inside the state for the page's start-up screen.
    shell_ = std::make_shared<CommandShell>(*this);
    state_ = app::AppState::start(app::config_for_data_dir(*data), shell_);

    GList* icon_list = nullptr;
    for (const char* key : {"/icon-32.png", "/icon-64.png", "/icon-128.png", "/icon-256.png"}) {
        if (GdkPixbuf* pb = load_png(icons_, key))
            icon_list = g_list_append(icon_list, pb);
    }
    if (icon_list != nullptr) {
        gtk_window_set_default_icon_list(icon_list);
        icon_ = GDK_PIXBUF(g_object_ref(g_list_last(icon_list)->data));
        g_list_free_full(icon_list, g_object_unref);
    }

    // The text cursor stops blinking after the desktop's idle time, as in
    // GTK's own fields (see caret_blink.hpp).
    if (GtkSettings* settings = gtk_settings_get_default())
        caret_blink_ = std::make_unique<CaretBlinkPause>(settings);

    WebKitWebContext* web = webkit_web_context_get_default();
    // One local page and no browsing: the smallest caches will do.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, context::kScheme.data(),
                                           &DesktopApp::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, context::kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context::kScheme.data());

    if (!create_main_window()) {
        std::fprintf(stderr, "%s\n", start_failed_text(kTextNoMainWindow).c_str());
        return 101;
    }
    // The window's map request goes to the X server now, not at the main
    // loop's first turn: the window maps while the tray and the bridge are
    // set up (the bridge writes its files, which on a busy disk takes a
    // while), and nothing of either is drawn in it.
    gdk_display_flush(gdk_display_get_default());

    // The tray. No backdrop effects on this desktop: both glass flags stay false, so
    // the mini panel gets no shadow either.
    tray_ = std::make_unique<Tray>(icon_, Tray::Callbacks{
                                              [this](int x, int y) { on_tray_activate(x, y); },
                                              [this](std::string_view id) { on_tray_menu(id); },
                                          });
    // The browser bridge: its failures end up in the bridge status, never here.
    bridge_runtime_ = app::bridge_setup(state_, shell_);

    // SIGTERM (a logout, a service manager) and SIGINT end the program as
    // its quit does, so the downloads stop in order.
    for (const int sig : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                static_cast<DesktopApp*>(self)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    gtk_main();
    // A start from now on waits for this program to end and then runs,
    // rather than handing over to a main loop that is gone.
    std::get<platform::InstanceGuard>(*instance).stop_answering();
    // Running jobs stop and store their exact progress, but are not paused:
    // the next start recovers them. The process ends here without waiting
    // for command workers.
    state_->stop_downloads_for_quit(std::chrono::seconds(10));
    tray_.reset();
    std::fflush(nullptr);
    if (restart_program_)
        update::restart(*restart_program_);
    std::_Exit(exit_code_);
}

}  // namespace rurov::shell
