// The windows and their web views: creation, the program's own pages under
// the rurov:// scheme, navigation, and the main window's rules.

#include <libsoup/soup.h>

#include <utility>

#include "context.hpp"
#include "permissions.hpp"
#include "rurov/app/events.hpp"
#include "rurov/platform/desktop.hpp"
#include "tray.hpp"
#include "view.hpp"

namespace rurov::shell {

bool DesktopApp::create_main_window() {
    require_main_thread(__func__);
    View* v = create_view(std::string(context::kMainLabel), context::kMainPage, nullptr,
                          /*load_now=*/false);
    if (v == nullptr)
        return false;
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, context::kMainTitle.data());
    gtk_window_set_default_size(w, context::kMainWidth, context::kMainHeight);
    GdkGeometry hints{};
    hints.min_width = context::kMainMinWidth;
    hints.min_height = context::kMainMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, FALSE);
    const GdkRGBA bg{context::kBackgroundRed, context::kBackgroundGreen, context::kBackgroundBlue,
                     1.0};
    webkit_web_view_set_background_color(v->web, &bg);
    g_signal_connect(v->window, "delete-event", G_CALLBACK(&DesktopApp::on_delete_event), v);
    gtk_widget_show_all(v->window);
    load_after_first_frame(*v, context::kMainPage);
    if (focus_when_created_) {
        focus_when_created_ = false;
        focus_main_window();
    }
    return true;
}

namespace {

// How long the main window's page waits for the window's first frame; a
// window that is not drawn (hidden at once, a display that draws nothing)
// gets its page after this all the same.
constexpr guint kFirstFrameWait = 300;  // ms

}  // namespace

// The first page load of the program starts WebKit's processes and sets up
// its display in this process, which holds the main thread for a quarter of
// a second and more. Asked for before the window is shown, it kept the
// window from appearing (and, where the compositor waits for a window's
// first frame, from being drawn) for all that time. The window is shown
// first and draws its first frame, the page's background colour; the page is
// asked for in the idle turn after that frame.
void DesktopApp::load_after_first_frame(View& v, std::string_view page) {
    require_main_thread(__func__);
    v.pending_page = std::string(page);
    // The idle turn and the time limit alike; whichever comes first removes
    // the other (and itself: GLib lets a source remove itself).
    static constexpr GSourceFunc kLoad = +[](gpointer d) -> gboolean {
        load_pending_page(*static_cast<View*>(d));
        return G_SOURCE_REMOVE;
    };
    auto drawn = +[](GtkWidget* window, cairo_t*, gpointer data) -> gboolean {
        auto* view = static_cast<View*>(data);
        g_signal_handler_disconnect(window, view->first_frame_handler);
        view->first_frame_handler = 0;
        view->first_frame_idle = g_idle_add(kLoad, view);
        return FALSE;
    };
    v.first_frame_handler = g_signal_connect_after(v.window, "draw", G_CALLBACK(drawn), &v);
    v.first_frame_timeout = g_timeout_add(kFirstFrameWait, kLoad, &v);
}

void DesktopApp::stop_waiting_for_first_frame(View& v) {
    if (v.first_frame_handler != 0 && v.window != nullptr)
        g_signal_handler_disconnect(v.window, v.first_frame_handler);
    v.first_frame_handler = 0;
    for (guint* source : {&v.first_frame_idle, &v.first_frame_timeout}) {
        if (*source != 0)
            g_source_remove(*source);
        *source = 0;
    }
}

void DesktopApp::load_pending_page(View& v) {
    stop_waiting_for_first_frame(v);
    if (v.pending_page.empty() || v.window == nullptr)
        return;
    const std::string page = std::exchange(v.pending_page, {});
    webkit_web_view_load_uri(v.web, page.c_str());
}

DesktopApp::View* DesktopApp::create_view(std::string label, std::string_view page,
                                          WebKitWebView* related, bool load_now) {
    require_main_thread(__func__);
    auto view = std::make_unique<View>();
    view->app = this;
    view->label = label;
    view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A see-through surface where the screen offers one, for the mini panel
    // only: the main window is opaque, and on a see-through surface every
    // frame the page draws is blended into the window instead of copied.
    GdkVisual* rgba = label == context::kMainLabel
                          ? nullptr
                          : gdk_screen_get_rgba_visual(gtk_widget_get_screen(view->window));
    if (rgba != nullptr) {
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
    if (caret_blink_)
        caret_blink_->watch(view->web);
    if (options_.hooks.repainted && label == context::kMainLabel) {
        auto on_draw = +[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
            auto* v = static_cast<View*>(data);
            std::string rects;
            cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
            if (list->status == CAIRO_STATUS_SUCCESS) {
                for (int i = 0; i < list->num_rectangles; ++i) {
                    const cairo_rectangle_t& r = list->rectangles[i];
                    if (!rects.empty())
                        rects += ' ';
                    rects += std::to_string(static_cast<int>(r.x)) + ',' +
                             std::to_string(static_cast<int>(r.y)) + ',' +
                             std::to_string(static_cast<int>(r.width)) + ',' +
                             std::to_string(static_cast<int>(r.height));
                }
            }
            cairo_rectangle_list_destroy(list);
            v->app->options_.hooks.repainted(rects);
            return FALSE;
        };
        g_signal_connect(view->web, "draw", G_CALLBACK(on_draw), view.get());
    }
    gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
    if (load_now)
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
        // A page not asked for yet is not asked for any more.
        v->pending_page.clear();
        stop_waiting_for_first_frame(*v);
        v->window = nullptr;
        DesktopApp* app = v->app;
        const std::string name = v->label;
        post([app, name] {
            auto it = app->views_.find(name);
            if (it != app->views_.end() && it->second->window == nullptr) {
                app->replies_.drop(name);  // the page that would read them is gone
                app->views_.erase(it);
            }
        });
    };
    g_signal_connect(view->window, "destroy", G_CALLBACK(destroyed), raw);
    views_[label] = std::move(view);
    return raw;
}

DesktopApp::View* DesktopApp::find_view(std::string_view label) {
    require_main_thread(__func__);
    auto it = views_.find(label);
    if (it == views_.end() || it->second->window == nullptr)
        return nullptr;
    return it->second.get();
}

// ---------------------------------------------------------------------------
// Page files and navigation

namespace {

// Answers a request of the page's scheme with `body`, which the response's
// stream owns: the engine reads it a piece at a time.
void finish_request(WebKitURISchemeRequest* request, std::string body,
                    const std::string& content_type) {
    const auto size = static_cast<gint64>(body.size());
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", content_policy().data());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void DesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (uri.starts_with(context::kPageOrigin)) {
        if (auto file = serve_path(self->page_, path)) {
            finish_request(request, std::move(file->body), file->content_type);
            return;
        }
    }
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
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
        uri.starts_with(context::kPageOrigin))
        return FALSE;  // the program's own pages
    // Nothing else is shown inside the program. A link the user followed to
    // an address of the opener's scope goes to the desktop's opener.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(uri)) {
        v->app->on_worker([uri] { (void)platform::open_uri(uri); });
    }
    return TRUE;
}

GtkWidget* DesktopApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void DesktopApp::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        v->listeners.clear();  // a new document listens afresh
        v->app->replies_.drop(v->label);
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        const TestHooks& hooks = v->app->options_.hooks;
        const std::string& s =
            v->label == context::kMainLabel ? hooks.main_script : hooks.mini_script;
        if (!s.empty())
            webkit_web_view_evaluate_javascript(web, s.c_str(), static_cast<gssize>(s.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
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
// Window rules

gboolean DesktopApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    return v->app->on_main_close_request() ? TRUE : FALSE;
}

bool DesktopApp::on_main_close_request() {
    require_main_thread(__func__);
    const bool active = downloads_active();
    if (!active) {
        exit(0);
        return true;  // the loop ends; the window goes with the program
    }
    View* v = find_view(context::kMainLabel);
    if (tray_ != nullptr && tray_->host_present()) {
        if (v != nullptr)
            gtk_widget_hide(v->window);
        notify(std::string(context::kTrayNoteTitle), std::string(context::kTrayNoteBody));
        return true;
    }
    // No tray host shows the icon: a hidden window could only come back by a
    // second start, and nothing in the page quits. The user says which.
    ask_quit_or_keep();
    return true;
}

namespace {

// The question's answers, as dialog responses.
constexpr gint kQuitKeep = 1;
constexpr gint kQuitLeave = 2;

}  // namespace

void DesktopApp::ask_quit_or_keep() {
    require_main_thread(__func__);
    if (quit_question_ != nullptr) {
        gtk_window_present(GTK_WINDOW(quit_question_));
        return;
    }
    View* v = find_view(context::kMainLabel);
    GtkWidget* dialog = gtk_message_dialog_new(
        v != nullptr ? GTK_WINDOW(v->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", context::kQuitQuestion.data());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             context::kQuitQuestionDetail.data());
    gtk_window_set_title(GTK_WINDOW(dialog), context::kQuitQuestionTitle.data());
    GtkWidget* keep =
        gtk_dialog_add_button(GTK_DIALOG(dialog), context::kQuitKeepButton.data(), kQuitKeep);
    gtk_dialog_add_button(GTK_DIALOG(dialog), context::kQuitLeaveButton.data(), kQuitLeave);
    // Keeping the downloads is the choice that loses nothing: Enter takes it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kQuitKeep);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto responded = +[](GtkDialog* d, gint response, gpointer data) {
        auto* app = static_cast<DesktopApp*>(data);
        app->quit_question_ = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (response == kQuitKeep)
            app->keep_in_background();
        else if (response == kQuitLeave)
            app->quit_holding_downloads();
        // Closed without an answer: nothing happens, the window stays.
    };
    g_signal_connect(dialog, "response", G_CALLBACK(responded), this);
    quit_question_ = dialog;
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(keep);
}

void DesktopApp::keep_in_background() {
    require_main_thread(__func__);
    if (View* v = find_view(context::kMainLabel))
        gtk_window_iconify(GTK_WINDOW(v->window));
    notify(std::string(context::kBackgroundNoteTitle), std::string(context::kBackgroundNoteBody));
}

void DesktopApp::quit_holding_downloads() {
    require_main_thread(__func__);
    // The windows go at once; stopping the jobs takes a moment.
    for (auto& [name, view] : views_)
        if (view->window != nullptr)
            gtk_widget_hide(view->window);
    on_worker([this] {
        if (state_ != nullptr)
            state_->hold_downloads_for_quit(kQuitJobsWait);
        exit(0);
    });
}

namespace {

void tell_resized(DesktopApp* app, const std::string& label, int width, int height) {
    json::Writer w;
    w.begin_object().key("width").i64(width).key("height").i64(height).end_object();
    app->emit(std::string(app::events::kWindowResized), std::move(w).take(), label);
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

void DesktopApp::focus_main_window() {
    if (std::this_thread::get_id() != main_thread_)
        return post([this] { focus_main_window(); });
    View* v = find_view(context::kMainLabel);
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

}  // namespace rurov::shell
