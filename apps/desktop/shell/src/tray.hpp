#pragma once

// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported over com.canonical.dbusmenu. The item registers with the
// org.kde.StatusNotifierWatcher when one runs, and again whenever one
// appears; without a tray host the program simply has no icon, and
// `host_present` says so (stock GNOME, for one, has no host).
// Main thread only: the bus calls arrive on the GLib main loop.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

namespace rurov::shell {

// The menu: identifiers and texts, in order; an empty identifier is a separator.
struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};
inline constexpr TrayMenuItem kTrayMenu[] = {
    {"open", "Открыть RUROV"},
    {"mini", "Панель загрузок поверх окон"},
    {"", ""},
    {"quit", "Выход"},
};

class Tray {
  public:
    struct Callbacks {
        // A primary click on the icon at a screen point (physical pixels).
        std::function<void(int x, int y)> activate;
        // A menu item chosen, by identifier.
        std::function<void(std::string_view id)> menu;
    };

    Tray(GdkPixbuf* icon, Callbacks callbacks);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The bus name under which the item is published ("" until the bus is reached).
    [[nodiscard]] const std::string& bus_name() const { return bus_name_; }
    // Whether a tray host shows the icon: the watcher runs and says a host
    // has registered with it. False until the watcher has answered, without
    // a watcher, and when the watcher cannot be asked.
    [[nodiscard]] bool host_present() const { return host_present_; }
    // For the bus handlers.
    [[nodiscard]] const Callbacks& callbacks() const { return callbacks_; }
    [[nodiscard]] GVariant* pixmaps() const { return pixmaps_; }

  private:
    static void on_bus_acquired(GDBusConnection*, const gchar*, gpointer);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);
    static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant*, gpointer);
    static void on_host_state(GObject*, GAsyncResult*, gpointer);
    void register_with_watcher();
    // Asks the watcher whether a host is registered; the answer lands in host_present_.
    void read_host_state();

    Callbacks callbacks_;
    GVariant* pixmaps_ = nullptr;  // a(iiay), floating reference sunk
    GDBusConnection* bus_ = nullptr;
    std::string bus_name_;
    guint owner_id_ = 0;
    guint watch_id_ = 0;
    guint signals_id_ = 0;
    GCancellable* cancel_ = g_cancellable_new();  // the host question in flight
    bool host_present_ = false;
    guint item_reg_ = 0;
    guint menu_reg_ = 0;
};

}  // namespace rurov::shell
