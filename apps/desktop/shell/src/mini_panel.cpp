// The mini panel window and the tray icon's clicks and menu.

#include "context.hpp"
#include "view.hpp"

namespace rurov::shell {

namespace {

constexpr auto kReopenGuard = std::chrono::milliseconds(350);
constexpr auto kDoubleClickTime = std::chrono::milliseconds(400);
// From the main page's first task list to the panel's page being made: the
// two pages share one web process, and the main page first draws its list.
constexpr guint kPrepareDelayMs = 2000;

}  // namespace

gboolean DesktopApp::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<View*>(data)->app->on_mini_focus_out();
    return FALSE;
}

void DesktopApp::on_mini_focus_out() {
    require_main_thread(__func__);
    if (mini_state_->pinned.load())
        return;
    if (View* v = find_view(context::kMiniLabel))
        hide_mini(*v);
    last_hidden_ = std::chrono::steady_clock::now();
}

Result<DesktopApp::View*, std::string> DesktopApp::get_or_create_mini() {
    require_main_thread(__func__);
    if (View* v = find_view(context::kMiniLabel))
        return v;
    View* main = find_view(context::kMainLabel);
    View* v = create_view(std::string(context::kMiniLabel), context::kMiniPage,
                          main != nullptr ? main->web : nullptr);
    if (v == nullptr)
        return fail(std::string("Не удалось создать окно мини-панели"));
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, context::kMiniTitle.data());
    gtk_window_set_default_size(w, static_cast<int>(kMiniWidth), static_cast<int>(kMiniHeight));
    gtk_widget_set_size_request(GTK_WIDGET(v->web), static_cast<int>(kMiniWidth),
                                static_cast<int>(kMiniHeight));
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
    require_main_thread(__func__);
    // The page stays, with its task list: a new page would read the whole
    // list again (seconds with a long history) and show an empty panel
    // meanwhile. What it costs while hidden is its memory, the same at every
    // opening; the task events wait for the next showing (see View).
    v.holding = true;
    gtk_widget_hide(v.window);
}

void DesktopApp::prepare_mini_soon() {
    require_main_thread(__func__);
    if (mini_prepared_)
        return;
    mini_prepared_ = true;
    g_timeout_add(
        kPrepareDelayMs,
        +[](gpointer data) -> gboolean {
            static_cast<DesktopApp*>(data)->prepare_mini();
            return G_SOURCE_REMOVE;
        },
        this);
}

void DesktopApp::prepare_mini() {
    require_main_thread(__func__);
    if (find_view(context::kMiniLabel) != nullptr)
        return;  // opened meanwhile
    // A page that reads its list while hidden costs the memory a hidden
    // panel keeps anyway; its events wait as for a panel hidden after use.
    if (auto v = get_or_create_mini())
        (*v)->holding = true;
}

void DesktopApp::show_mini(View& v) {
    require_main_thread(__func__);
    release_events(v);
    gtk_widget_show_all(v.window);
    gtk_window_present(GTK_WINDOW(v.window));
}

void DesktopApp::place_mini(View& v, double ax, double ay) {
    require_main_thread(__func__);
    const auto area = work_area_at(ax, ay, false);
    if (!area)
        return;
    const Point p = shell::place_mini(*area, ax, ay);
    gtk_window_move(GTK_WINDOW(v.window), static_cast<int>(p.x / area->scale),
                    static_cast<int>(p.y / area->scale));
}

Status<std::string> DesktopApp::open_mini_panel() {
    require_main_thread(__func__);
    auto v = get_or_create_mini();
    if (!v)
        return fail(v.error());
    if (!gtk_widget_get_visible((*v)->window)) {
        if (const auto primary = work_area_at(0, 0, true))
            place_mini(**v, static_cast<double>(primary->x) + primary->width,
                       static_cast<double>(primary->y) + primary->height);
    }
    apply_mini_pinned(true);
    show_mini(**v);
    return {};
}

void DesktopApp::apply_mini_pinned(bool pinned) {
    app::apply_mini_pinned(*shell_, pinned);
}

// ---------------------------------------------------------------------------
// Tray

void DesktopApp::on_tray_menu(std::string_view item) {
    require_main_thread(__func__);
    if (item == "open") {
        focus_main_window();
    } else if (item == "mini") {
        (void)open_mini_panel();
    } else if (item == "quit") {
        exit(0);
    }
}

void DesktopApp::on_tray_activate(std::int32_t x, std::int32_t y) {
    require_main_thread(__func__);
    const auto now = std::chrono::steady_clock::now();
    // A second activation within the double-click time is a double click:
    // the main window comes forward and the panel goes.
    if (last_activate_ && now - *last_activate_ < kDoubleClickTime) {
        last_activate_.reset();
        if (View* mini = find_view(context::kMiniLabel))
            hide_mini(*mini);
        focus_main_window();
        return;
    }
    last_activate_ = now;
    if (View* mini = find_view(context::kMiniLabel);
        mini != nullptr && gtk_widget_get_visible(mini->window)) {
        hide_mini(*mini);
        return;
    }
    if (last_hidden_ && now - *last_hidden_ < kReopenGuard)
        return;
    auto v = get_or_create_mini();
    if (!v)
        return;
    apply_mini_pinned(false);
    place_mini(**v, x, y);
    show_mini(**v);
}

}  // namespace rurov::shell
