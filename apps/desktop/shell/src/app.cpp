#include "app.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "context.hpp"
#include "permissions.hpp"
#include "rurov/app/commands.hpp"
#include "rurov/platform/desktop.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/single_instance.hpp"
#include "tray.hpp"

namespace rurov::shell {

namespace {

constexpr auto reopen_guard = std::chrono::milliseconds(350);
constexpr auto double_click_time = std::chrono::milliseconds(400);

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};

const std::string* string_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

bool bool_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
}

std::string missing_key_text(std::string_view cmd, std::string_view key) {
    return app::invalid_args_text(key, cmd, app::missing_key_text(cmd, key));
}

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

struct DesktopApp::View {
    DesktopApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    // The size and maximized state last told to the page ("window://resized").
    int width = 0;
    int height = 0;
    bool maximized = false;
    // The latest primary-button press in the page, for a window drag.
    double press_x = 0;
    double press_y = 0;
    guint press_button = 0;
    guint32 press_time = 0;
};

// One page call waiting for its answer. The answer goes back on the main
// thread; a call dropped without an answer is answered with an error, so the
// page's promise always settles.
struct DesktopApp::Pending {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool answered = false;

    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Main thread only.
    void answer(const CallReply& r) {
        if (answered)
            return;
        answered = true;
        const std::string text = std::string(r.ok ? "{\"ok\":" : "{\"err\":") + r.json + "}";
        JSCValue* v = jsc_value_new_from_json(context, text.c_str());
        if (v == nullptr)
            v = jsc_value_new_from_json(context, "{\"err\":\"unreadable reply\"}");
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    ~Pending() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        const bool done = answered;
        DesktopApp::post([r, c, done] {
            if (!done) {
                JSCValue* v = jsc_value_new_from_json(c, "{\"err\":\"the call was dropped\"}");
                webkit_script_message_reply_return_value(r, v);
                g_object_unref(v);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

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
    std::string update_endpoint_text() const override { return app_.options_.update.endpoint; }

    // Called on a command worker thread; the network work runs right here.
    void check_app_update(app::ReplyFn reply) override {
        auto r = update::check_app_update(app_.options_.update);
        reply(r ? app::CommandReply::resolve(*r) : app::CommandReply::reject_message(r.error()));
    }
    void install_app_update(app::ReplyFn reply) override {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return reply(app::CommandReply::reject_message(
                std::string(update::text_install_failed) + ec.message()));
        // The command layer has already refused while downloads run.
        auto st = update::install_app_update(
            app_.options_.update, false, exe,
            [this](std::uint64_t done, std::optional<std::uint64_t> total) {
                json::Writer w;
                w.begin_object()
                    .key("done")
                    .u64(done)
                    .key("total")
                    .optional_u64(total)
                    .end_object();
                emit_all("update://progress", std::move(w).take());
            });
        if (!st)
            return reply(app::CommandReply::reject_message(st.error()));
        // Installed: the new program takes this process's place; the call is
        // never answered.
        DesktopApp::post([exe] { update::restart(exe); });
    }

  private:
    DesktopApp& app_;
};

DesktopApp::DesktopApp(AssetTable page, AssetTable icons, ShellOptions options)
    : page_(page), icons_(icons), options_(std::move(options)) {
    worker_ = std::jthread([this](std::stop_token st) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(jobs_mutex_);
                if (!jobs_cv_.wait(lock, st, [&] { return !jobs_.empty(); }))
                    return;
                job = std::move(jobs_.front());
                jobs_.erase(jobs_.begin());
            }
            job();
        }
    });
}

DesktopApp::~DesktopApp() {
    worker_.request_stop();
    if (worker_.joinable())
        worker_.join();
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

void DesktopApp::exit(int code) {
    post([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

void DesktopApp::notify(std::string title, std::string body) {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back([title = std::move(title), body = std::move(body)] {
        (void)platform::notify(context::product_name, title, body);
    });
    jobs_cv_.notify_one();
}

void DesktopApp::emit(std::string event, std::string payload_json,
                      std::optional<std::string> label) {
    post([this, event = std::move(event), payload = std::move(payload_json),
          label = std::move(label)] { deliver(event, payload, label); });
}

void DesktopApp::deliver(const std::string& event, const std::string& payload,
                         const std::optional<std::string>& label) {
    const std::string script = "window.__RUROV_EVENT__ && window.__RUROV_EVENT__(" +
                               json::quote(event) + "," + payload + ");";
    for (auto& [name, view] : views_) {
        if (view->window == nullptr)
            continue;  // closed; its web view is gone
        if (label && name != *label)
            continue;
        auto it = view->listeners.find(event);
        if (it == view->listeners.end() || it->second.empty())
            continue;
        webkit_web_view_evaluate_javascript(view->web, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Start-up

int DesktopApp::run(int argc, char** argv) {
    main_thread_ = std::this_thread::get_id();
    // One instance per user: a second start hands over and ends before
    // anything else happens (no window, no database).
    auto dir = platform::runtime_dir();
    if (!dir) {
        std::fprintf(stderr, "%s: %s\n", context::text_start_failed.data(),
                     dir.error().message().c_str());
        return 101;
    }
    platform::InstanceMessage message;
    message.working_dir = std::filesystem::current_path().string();
    for (int i = 1; i < argc; ++i)
        message.args.emplace_back(argv[i]);
    auto instance = platform::acquire_instance(
        *dir, std::string(context::package_name), message,
        [this](platform::InstanceMessage) { post([this] { focus_main_window(); }); });
    if (!instance) {
        std::fprintf(stderr, "%s: single instance: %s\n", context::text_start_failed.data(),
                     instance.error().message().c_str());
        return 101;
    }
    if (std::holds_alternative<platform::HandedOver>(*instance))
        return 0;

    // Software painting without the GL compositor (see create_view); the web
    // process reads this at its start. A value the user set is kept.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fprintf(stderr, "%s: cannot open display\n", context::text_start_failed.data());
        return 101;
    }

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

    WebKitWebContext* web = webkit_web_context_get_default();
    // One local page and no browsing: the smallest caches will do.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, context::scheme.data(),
                                           &DesktopApp::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, context::scheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context::scheme.data());

    if (!create_main_window()) {
        std::fprintf(stderr, "%s: cannot create the main window\n",
                     context::text_start_failed.data());
        return 101;
    }

    // The start-up hook: folders, application state, window flags, tray.
    const auto data = platform::app_data_dir();
    if (!data) {
        std::fprintf(
            stderr, "%s: the data folder cannot be found (neither XDG_DATA_HOME nor HOME is set)\n",
            context::text_start_failed.data());
        return 101;
    }
    shell_ = std::make_shared<CommandShell>(*this);
    // Opens the database and starts the services; a failure stays inside
    // the state for the page's start-up screen.
    state_ = app::AppState::create(app::config_for_data_dir(*data), shell_);
    // No backdrop effects on this desktop: both glass flags stay false, so
    // the mini panel gets no shadow either.
    tray_ = std::make_unique<Tray>(icon_, Tray::Callbacks{
                                              [this](int x, int y) { on_tray_activate(x, y); },
                                              [this](std::string_view id) { on_tray_menu(id); },
                                          });
    // The browser bridge: its failures end up in the bridge status, never here.
    bridge_runtime_ = app::bridge_setup(state_, shell_);

    gtk_main();
    // Running jobs are neither finished nor paused: the next start recovers
    // them. The process ends here without waiting for command workers.
    tray_.reset();
    std::fflush(nullptr);
    std::_Exit(exit_code_);
}

bool DesktopApp::create_main_window() {
    View* v = create_view(std::string(context::main_label), context::main_page, nullptr);
    if (v == nullptr)
        return false;
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, context::main_title.data());
    gtk_window_set_default_size(w, context::main_width, context::main_height);
    GdkGeometry hints{};
    hints.min_width = context::main_min_width;
    hints.min_height = context::main_min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, FALSE);
    const GdkRGBA bg{context::background_red, context::background_green, context::background_blue,
                     1.0};
    webkit_web_view_set_background_color(v->web, &bg);
    g_signal_connect(v->window, "delete-event", G_CALLBACK(&DesktopApp::on_delete_event), v);
    gtk_widget_show_all(v->window);
    if (focus_when_created_) {
        focus_when_created_ = false;
        focus_main_window();
    }
    return true;
}

DesktopApp::View* DesktopApp::create_view(std::string label, std::string_view page,
                                          WebKitWebView* related) {
    auto view = std::make_unique<View>();
    view->app = this;
    view->label = label;
    view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A see-through surface where the screen offers one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(view->window))) {
        gtk_widget_set_visual(view->window, rgba);
        gtk_widget_set_app_paintable(view->window, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string label_script = "window.__RUROV_LABEL__ = " + json::quote(label) + ";";
    WebKitUserScript* script =
        webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "rurov", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::rurov",
                     G_CALLBACK(&DesktopApp::on_script_message_reply), view.get());

    // A related view shares its web process instead of starting one more.
    view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                             "related-view", related, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view->web);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Software painting without the compositor: the page is one small UI, and
    // the GL compositor more than doubles the web process's memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view->web, "decide-policy", G_CALLBACK(&DesktopApp::on_decide_policy),
                     view.get());
    g_signal_connect(view->web, "create", G_CALLBACK(&DesktopApp::on_create), view.get());
    g_signal_connect(view->web, "load-changed", G_CALLBACK(&DesktopApp::on_load_changed),
                     view.get());
    g_signal_connect(view->web, "button-press-event", G_CALLBACK(&DesktopApp::on_button_press),
                     view.get());
    // The page has its own context menu rules; the web view's menu is not offered.
    auto context_menu = +[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                            gpointer) -> gboolean {
        return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
    };
    g_signal_connect(view->web, "context-menu", G_CALLBACK(context_menu), nullptr);
    gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
    webkit_web_view_load_uri(view->web, std::string(page).c_str());

    View* raw = view.get();
    g_signal_connect(view->window, "configure-event", G_CALLBACK(&DesktopApp::on_configure), raw);
    g_signal_connect(view->window, "window-state-event", G_CALLBACK(&DesktopApp::on_window_state),
                     raw);
    auto destroyed = +[](GtkWidget*, gpointer data) {
        // The mini panel may be closed by the user; a later opening builds a
        // new one.
        auto* v = static_cast<View*>(data);
        // Nothing of the page reaches the View after this: it is erased below.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(v->web), v);
        g_signal_handlers_disconnect_by_data(v->web, v);
        v->window = nullptr;
        DesktopApp* app = v->app;
        const std::string name = v->label;
        post([app, name] {
            auto it = app->views_.find(name);
            if (it != app->views_.end() && it->second->window == nullptr)
                app->views_.erase(it);
        });
    };
    g_signal_connect(view->window, "destroy", G_CALLBACK(destroyed), raw);
    views_[label] = std::move(view);
    return raw;
}

DesktopApp::View* DesktopApp::find_view(std::string_view label) {
    auto it = views_.find(label);
    if (it == views_.end() || it->second->window == nullptr)
        return nullptr;
    return it->second.get();
}

// ---------------------------------------------------------------------------
// Page files and navigation

void DesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedFile> file;
    if (uri.starts_with(context::page_origin))
        file = serve_path(self->page_, webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const gsize size = file->body.size();
    GBytes* bytes = g_bytes_new(file->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", content_policy().data());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean DesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        uri.starts_with(context::page_origin))
        return FALSE;  // the program's own pages
    // Nothing else is shown inside the program. A link the user followed to
    // an address of the opener's scope goes to the desktop's opener.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(uri)) {
        std::lock_guard lock(v->app->jobs_mutex_);
        v->app->jobs_.push_back([uri] { (void)platform::open_uri(uri); });
        v->app->jobs_cv_.notify_one();
    }
    return TRUE;
}

GtkWidget* DesktopApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void DesktopApp::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED)
        v->listeners.clear();  // a new document listens afresh
    if (event == WEBKIT_LOAD_FINISHED && v->label == context::main_label &&
        !v->app->options_.hooks.main_script.empty()) {
        const std::string& s = v->app->options_.hooks.main_script;
        webkit_web_view_evaluate_javascript(web, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

gboolean DesktopApp::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (event->button == GDK_BUTTON_PRIMARY) {
        v->press_x = event->x_root;
        v->press_y = event->y_root;
        v->press_button = event->button;
        v->press_time = event->time;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// Page transport

gboolean DesktopApp::on_script_message_reply(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* v = static_cast<View*>(data);
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
    ReplyFn answer = [pending](CallReply r) {
        post([pending, r = std::move(r)] { pending->answer(r); });
    };
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(value, 0));
    auto message = text ? json::parse(text.get())
                        : json::Result<json::Value>(rurov::fail(json::Error{"no message"}));
    if (!message || !message->is_object() || string_arg(*message, "cmd") == nullptr) {
        answer(CallReply::text_error("invalid message: expected {cmd, args}"));
        return TRUE;
    }
    v->app->handle_message(*v, *message, std::move(answer));
    return TRUE;
}

void DesktopApp::handle_message(View& v, const json::Value& message, ReplyFn reply) {
    const std::string cmd = *string_arg(message, "cmd");
    json::Value args = json::Value::object();
    if (const json::Value* a = message.find("args"); a != nullptr && a->is_object())
        args = *a;
    ReplyFn answer = reply;
    if (options_.hooks.observer) {
        answer = [obs = options_.hooks.observer, label = v.label, cmd, reply](CallReply r) {
            obs(label, cmd, r);
            reply(std::move(r));
        };
    }
    const char* uri = webkit_web_view_get_uri(v.web);
    const bool own_page = uri != nullptr && std::string_view(uri).starts_with(context::page_origin);
    if (!call_allowed(v.label, cmd, own_page)) {
        answer(CallReply::text_error(not_allowed_text(cmd)));
        return;
    }
    if (cmd.starts_with("plugin:"))
        handle_builtin(v, cmd, args, std::move(answer));
    else
        handle_command(v, cmd, std::move(args), std::move(answer));
}

void DesktopApp::handle_builtin(View& v, std::string_view key, const json::Value& args,
                                ReplyFn reply) {
    const auto ok_null = [&] { reply(CallReply::success("null")); };
    const auto ok_bool = [&](bool b) { reply(CallReply::success(b ? "true" : "false")); };
    GtkWindow* window = GTK_WINDOW(v.window);

    if (key == "plugin:event|listen") {
        const std::string* event = string_arg(args, "event");
        if (event == nullptr)
            return reply(CallReply::text_error(missing_key_text(key, "event")));
        const std::uint64_t id = next_listener_++;
        v.listeners[*event].insert(id);
        return reply(CallReply::success(std::to_string(id)));
    }
    if (key == "plugin:event|unlisten") {
        const std::string* event = string_arg(args, "event");
        if (event == nullptr)
            return reply(CallReply::text_error(missing_key_text(key, "event")));
        const json::Value* id = args.find("eventId");
        if (id == nullptr || id->as_u64() == nullptr)
            return reply(CallReply::text_error(missing_key_text(key, "eventId")));
        if (auto it = v.listeners.find(*event); it != v.listeners.end())
            it->second.erase(*id->as_u64());
        return ok_null();
    }
    if (key == "plugin:window|minimize")
        return gtk_window_iconify(window), ok_null();
    if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        return ok_null();
    }
    if (key == "plugin:window|close") {
        ok_null();
        gtk_window_close(window);  // the same road as the window's own close request
        return;
    }
    if (key == "plugin:window|hide") {
        ok_null();
        if (v.label == context::mini_label)
            hide_mini(v);
        else
            gtk_widget_hide(v.window);
        return;
    }
    if (key == "plugin:window|start_dragging") {
        if (v.press_button != 0)
            gtk_window_begin_move_drag(window, static_cast<gint>(v.press_button),
                                       static_cast<gint>(v.press_x), static_cast<gint>(v.press_y),
                                       v.press_time);
        return ok_null();
    }
    if (key == "plugin:window|is_maximized")
        return ok_bool(gtk_window_is_maximized(window) != FALSE);
    if (key == "plugin:window|is_visible")
        return ok_bool(gtk_widget_get_visible(v.window) != FALSE);
    if (key == "plugin:window|is_focused")
        return ok_bool(gtk_window_is_active(window) != FALSE);
    if (key == "plugin:window|title")
        return reply(CallReply::success(json::quote(gtk_window_get_title(window))));
    if (key == "plugin:app|version")
        return reply(CallReply::success(json::quote(context::version)));
    if (key == "plugin:app|name")
        return reply(CallReply::success(json::quote(context::product_name)));
    if (key == "plugin:app|identifier")
        return reply(CallReply::success(json::quote(context::identifier)));

    if (key == "plugin:clipboard-manager|read_text") {
        auto* heap = new ReplyFn(std::move(reply));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<ReplyFn> r(static_cast<ReplyFn*>(data));
                if (text == nullptr)
                    (*r)(CallReply::text_error(
                        "The clipboard contents were not available or were in a different format"));
                else
                    (*r)(CallReply::success(json::quote(text)));
            },
            heap);
        return;
    }
    if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
        const bool save = key == "plugin:dialog|save";
        const bool directory = !save && bool_arg(args, "directory");
        const std::string* title = string_arg(args, "title");
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title != nullptr ? title->c_str() : nullptr, window,
                                        save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN),
                                        nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (save)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (const std::string* def = string_arg(args, "defaultPath");
            def != nullptr && !def->empty()) {
            const std::filesystem::path p(*def);
            std::error_code ec;
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path())
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                if (save)
                    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
                else
                    gtk_file_chooser_set_filename(chooser, p.c_str());
            }
        }
        if (const json::Value* filters = args.find("filters");
            filters != nullptr && filters->as_array()) {
            for (const json::Value& f : *filters->as_array()) {
                GtkFileFilter* filter = gtk_file_filter_new();
                if (const std::string* name = string_arg(f, "name"))
                    gtk_file_filter_set_name(filter, name->c_str());
                if (const json::Value* exts = f.find("extensions");
                    exts != nullptr && exts->as_array())
                    for (const json::Value& e : *exts->as_array())
                        if (const std::string* ext = e.as_string())
                            gtk_file_filter_add_pattern(filter, ("*." + *ext).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        auto* heap = new ReplyFn(std::move(reply));
        g_object_set_data_full(G_OBJECT(dialog), "rurov-reply", heap,
                               [](gpointer p) { delete static_cast<ReplyFn*>(p); });
        auto responded = +[](GtkNativeDialog* d, gint response, gpointer) {
            auto* r = static_cast<ReplyFn*>(g_object_get_data(G_OBJECT(d), "rurov-reply"));
            std::string answer = "null";
            if (response == GTK_RESPONSE_ACCEPT) {
                std::unique_ptr<char, GFreeDeleter> name(
                    gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (name)
                    answer = json::quote(name.get());
            }
            (*r)(CallReply::success(answer));
            g_object_unref(d);
        };
        g_signal_connect(dialog, "response", G_CALLBACK(responded), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return;
    }
    if (key == "plugin:opener|open_url" || key == "plugin:opener|reveal_item_in_dir") {
        const bool reveal = key == "plugin:opener|reveal_item_in_dir";
        const std::string* target = string_arg(args, reveal ? "path" : "url");
        if (target == nullptr)
            return reply(CallReply::text_error(missing_key_text(key, reveal ? "path" : "url")));
        if (!reveal && !opener_url_allowed(*target))
            return reply(CallReply::text_error("Not allowed to open url " + *target));
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back([reveal, t = *target, reply] {
            auto st = reveal ? platform::reveal_path(t) : platform::open_uri(t);
            reply(st ? CallReply::success("null") : CallReply::text_error(st.error()));
        });
        jobs_cv_.notify_one();
        return;
    }
    // Granted, but nothing on this desktop answers it.
    reply(CallReply::text_error("Command " + std::string(key) + " not found"));
}

void DesktopApp::handle_command(View& v, std::string_view cmd, json::Value args, ReplyFn reply) {
    // Every own command goes through the command layer's table; a name
    // outside it gets the not-found rejection from there.
    (void)app::dispatch(*state_, *shell_, v.label, cmd, std::move(args),
                        [reply](app::CommandReply r) {
                            reply(CallReply{r.ok, std::move(r.json)});
                        });
}

bool DesktopApp::downloads_active() {
    if (options_.hooks.downloads_active)
        return options_.hooks.downloads_active();
    return state_ != nullptr && state_->has_active_downloads();
}

// ---------------------------------------------------------------------------
// Window rules

gboolean DesktopApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    return v->app->on_main_close_request() ? TRUE : FALSE;
}

bool DesktopApp::on_main_close_request() {
    const bool active = downloads_active();
    if (!active) {
        exit(0);
        return true;  // the loop ends; the window goes with the program
    }
    View* v = find_view(context::main_label);
    if (tray_ != nullptr && tray_->host_present()) {
        if (v != nullptr)
            gtk_widget_hide(v->window);
        notify(std::string(context::tray_note_title), std::string(context::tray_note_body));
        return true;
    }
    // No tray host shows the icon: a hidden window could only come back by
    // a second start, so it is minimised instead.
    if (v != nullptr)
        gtk_window_iconify(GTK_WINDOW(v->window));
    notify(std::string(context::background_note_title), std::string(context::background_note_body));
    return true;
}

namespace {

void tell_resized(DesktopApp* app, const std::string& label, int width, int height) {
    json::Writer w;
    w.begin_object().key("width").i64(width).key("height").i64(height).end_object();
    app->emit("window://resized", std::move(w).take(), label);
}

}  // namespace

gboolean DesktopApp::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    const int w = event->configure.width;
    const int h = event->configure.height;
    if (w != v->width || h != v->height) {
        v->width = w;
        v->height = h;
        tell_resized(v->app, v->label, w, h);
    }
    return FALSE;
}

gboolean DesktopApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximized != v->maximized) {
        v->maximized = maximized;
        tell_resized(v->app, v->label, v->width, v->height);
    }
    return FALSE;
}

gboolean DesktopApp::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<View*>(data)->app->on_mini_focus_out();
    return FALSE;
}

void DesktopApp::on_mini_focus_out() {
    if (mini_state_->pinned.load())
        return;
    if (View* v = find_view(context::mini_label))
        hide_mini(*v);
    last_hidden_ = std::chrono::steady_clock::now();
}

void DesktopApp::focus_main_window() {
    if (std::this_thread::get_id() != main_thread_)
        return post([this] { focus_main_window(); });
    View* v = find_view(context::main_label);
    if (v == nullptr) {
        // A second start handed over before the window was made: it comes
        // forward once it exists.
        focus_when_created_ = true;
        return;
    }
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_deiconify(w);
    gtk_widget_show(v->window);
    gtk_window_present(w);
}

// ---------------------------------------------------------------------------
// Mini panel

Result<DesktopApp::View*, std::string> DesktopApp::get_or_create_mini() {
    if (View* v = find_view(context::mini_label))
        return v;
    View* main = find_view(context::main_label);
    View* v = create_view(std::string(context::mini_label), context::mini_page,
                          main != nullptr ? main->web : nullptr);
    if (v == nullptr)
        return fail(std::string("cannot create the mini panel window"));
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, context::mini_title.data());
    gtk_window_set_default_size(w, static_cast<int>(mini_width), static_cast<int>(mini_height));
    gtk_widget_set_size_request(GTK_WIDGET(v->web), static_cast<int>(mini_width),
                                static_cast<int>(mini_height));
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->web, &clear);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(&DesktopApp::on_focus_out), v);
    gtk_widget_realize(v->window);
    glass_->mini.store(false);  // no backdrop effect: no shadow either
    return v;
}

std::optional<WorkArea> DesktopApp::work_area_at(double ax, double ay, bool primary_only) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return std::nullopt;
    const auto area_of = [](GdkMonitor* m) {
        GdkRectangle r{};
        gdk_monitor_get_workarea(m, &r);
        const int s = gdk_monitor_get_scale_factor(m);
        return WorkArea{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s),
                        static_cast<std::uint32_t>(r.height * s), static_cast<double>(s)};
    };
    if (!primary_only) {
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            const int s = gdk_monitor_get_scale_factor(m);
            if (ax >= g.x * s && ax < (g.x + g.width) * s && ay >= g.y * s &&
                ay < (g.y + g.height) * s)
                return area_of(m);
        }
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0)
        primary = gdk_display_get_monitor(display, 0);
    if (primary == nullptr)
        return std::nullopt;
    return area_of(primary);
}

void DesktopApp::hide_mini(View& v) {
    gtk_widget_hide(v.window);
    // A hidden panel keeps nothing: its page would hold tens of megabytes of
    // the shared web process for a window nobody sees.
    post([this] {
        if (View* m = find_view(context::mini_label);
            m != nullptr && !gtk_widget_get_visible(m->window))
            gtk_widget_destroy(m->window);
    });
}

void DesktopApp::place_mini(View& v, double ax, double ay) {
    const auto area = work_area_at(ax, ay, false);
    if (!area)
        return;
    const Point p = shell::place_mini(*area, ax, ay);
    gtk_window_move(GTK_WINDOW(v.window), static_cast<int>(p.x / area->scale),
                    static_cast<int>(p.y / area->scale));
}

Status<std::string> DesktopApp::open_mini_panel() {
    auto v = get_or_create_mini();
    if (!v)
        return fail(v.error());
    if (!gtk_widget_get_visible((*v)->window)) {
        if (const auto primary = work_area_at(0, 0, true))
            place_mini(**v, static_cast<double>(primary->x) + primary->width,
                       static_cast<double>(primary->y) + primary->height);
    }
    apply_mini_pinned(true);
    gtk_widget_show_all((*v)->window);
    gtk_window_present(GTK_WINDOW((*v)->window));
    return {};
}

void DesktopApp::apply_mini_pinned(bool pinned) {
    app::apply_mini_pinned(*shell_, pinned);
}

// ---------------------------------------------------------------------------
// Tray

void DesktopApp::on_tray_menu(std::string_view item) {
    if (item == "open") {
        focus_main_window();
    } else if (item == "mini") {
        (void)open_mini_panel();
    } else if (item == "quit") {
        exit(0);
    }
}

void DesktopApp::on_tray_activate(std::int32_t x, std::int32_t y) {
    const auto now = std::chrono::steady_clock::now();
    // A second activation within the double-click time is a double click:
    // the main window comes forward and the panel goes.
    if (last_activate_ && now - *last_activate_ < double_click_time) {
        last_activate_.reset();
        if (View* mini = find_view(context::mini_label))
            hide_mini(*mini);
        focus_main_window();
        return;
    }
    last_activate_ = now;
    if (View* mini = find_view(context::mini_label);
        mini != nullptr && gtk_widget_get_visible(mini->window)) {
        hide_mini(*mini);
        return;
    }
    if (last_hidden_ && now - *last_hidden_ < reopen_guard)
        return;
    auto v = get_or_create_mini();
    if (!v)
        return;
    apply_mini_pinned(false);
    place_mini(**v, x, y);
    gtk_widget_show_all((*v)->window);
    gtk_window_present(GTK_WINDOW((*v)->window));
}

}  // namespace rurov::shell
