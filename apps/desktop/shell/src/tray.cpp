/*
 * Puts an icon with a menu into the desktop's tray over D-Bus. The constructor converts the icon
 * and asks for a bus name; on_bus_acquired then exports the item and menu objects and starts
 * watching the tray watcher. When the watcher appears, the item is registered and the host state
 * is read; watcher signals repeat the read, and the answer lands in host_present_. Calls from the
 * host come in through two vtables that get the Tray as a raw pointer, so it must stay at one
 * address while the objects are exported.
 */
#include "tray.hpp"

#include <unistd.h>

#include <vector>

namespace rurov::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The item's Menu property hands out this path and on_bus_acquired exports the menu there, so both
// use the one constant.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this XML before a handler runs, so the handlers unpack their
// parameters without testing types. A method or property added to a handler must be declared here
// too.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Parses the XML on first use and keeps the result for the life of the process. A failed parse is
// kept as well: null comes back and on_bus_acquired exports nothing.
GDBusNodeInfo* node_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Signed, because ids arrive as signed 32-bit integers and may be negative.
constexpr int kItemCount = static_cast<int>(std::size(kTrayMenu));

// Menu item ids: 0 is the root, item i of tray_menu is i + 1.
GVariant* item_properties(int id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // An id outside 0 to kItemCount gives an empty dictionary, not an error; GetProperty then
    // finds nothing in it and reports that.
    if (id == 0) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id >= 1 && id <= kItemCount) {
        const TrayMenuItem& item = kTrayMenu[id - 1];
        if (item.id.empty()) {
            g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            // item.text is a view that need not end in a zero byte, so a temporary string supplies
            // one; GLib copies the text before the temporary dies.
            g_variant_builder_add(&b, "{sv}", "label",
                                  g_variant_new_string(std::string(item.text).c_str()));
            g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
    }
    return g_variant_builder_end(&b);
}

// Builds the id, properties and children of one node. Only the root has children: depth 0 leaves
// them out, 1 lists them, and a negative depth such as -1 sets no limit. The result is floating,
// for the enclosing container to take over.
GVariant* layout(int id, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (int i = 1; i <= kItemCount; ++i)
            g_variant_builder_add(&children, "v", layout(i, depth - 1));
    }
    // The "av" part takes the builder and ends it, so children must not be ended separately.
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
}

// Renders the icon at 32 and 64 pixels. A null icon gives an empty array, not null. The floating
// reference is sunk, so the caller owns the result and must release it, as ~Tray does.
GVariant* make_pixmaps(GdkPixbuf* icon) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon != nullptr) {
        for (int size : {32, 64}) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR);
            if (scaled == nullptr)
                continue;
            // Both branches give a reference of their own, so rgba and scaled are each released
            // once below, whichever was taken.
            GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled)
                                  ? GDK_PIXBUF(g_object_ref(scaled))
                                  : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
            // Rows of a pixbuf may be padded, so the step between them is asked for and not
            // computed from the width.
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* px = gdk_pixbuf_read_pixels(rgba);
            // ARGB32 in network byte order.
            std::vector<guchar> argb(static_cast<std::size_t>(size) * size * 4);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const guchar* p = px + y * stride + x * 4;
                    guchar* q = argb.data() + (static_cast<std::size_t>(y) * size + x) * 4;
                    // The pixbuf holds R, G, B, A and the output wants A first: 11 22 33 FF
                    // becomes FF 11 22 33.
                    q[0] = p[3];
                    q[1] = p[0];
                    q[2] = p[1];
                    q[3] = p[2];
                }
            // The bytes are copied here, so argb may go away at the end of this pass.
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&b, "(ii@ay)", size, size, bytes);
            g_object_unref(rgba);
            g_object_unref(scaled);
        }
    }
    return g_variant_ref_sink(g_variant_builder_end(&b));
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    const auto* cb = &static_cast<Tray*>(data)->callbacks();
    const std::string_view m = method;
    if (m == "Activate") {
        gint x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        // The reply goes out before the callback, so the host does not wait for what the callback
        // does. It also gives up the invocation, which must be answered exactly once.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (cb->activate)
            cb->activate(x, y);
        return;
    }
    // The menu is shown by the tray host itself; the other requests need nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError** error, gpointer data) {
    GVariant* pixmaps = static_cast<Tray*>(data)->pixmaps();
    const std::string_view p = name;
    if (p == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (p == "Id")
        return g_variant_new_string("rurov");
    if (p == "Title")
        return g_variant_new_string("RUROV");
    if (p == "Status")
        return g_variant_new_string("Active");
    if (p == "WindowId")
        return g_variant_new_int32(0);
    if (p == "IconName")
        return g_variant_new_string("");
    // GDBus releases one reference to the value it is given. Without the extra one, a read would
    // use up the Tray's own.
    if (p == "IconPixmap")
        return g_variant_ref(pixmaps);
    if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_ref(pixmaps), "RUROV", "");
    if (p == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    if (p == "Menu")
        return g_variant_new_object_path(kMenuPath);
    // GDBus expects the error to be set when null is returned, so the two go together.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// Answers the host from kTrayMenu. The layout goes out with the fixed revision 1 and both
// AboutToShow calls report nothing to update, so a menu that changes at run time would need a
// rising revision and LayoutUpdated signals.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    const auto* cb = &static_cast<Tray*>(data)->callbacks();
    const std::string_view m = method;
    if (m == "GetLayout") {
        gint parent = 0, depth = -1;
        // The null pointer skips the list of wanted names: the full property set is sent whatever
        // the host asked for.
        g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth)));
        return;
    }
    if (m == "GetGroupProperties") {
        // The "ai" format allocates an iterator that the caller must free, which happens after the
        // loop.
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai^a&s)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        gint id = 0;
        // Unknown ids are left out, so the reply may hold fewer entries than were asked for.
        while (g_variant_iter_next(ids, "i", &id))
            if (id >= 0 && id <= kItemCount)
                g_variant_builder_add(&b, "(i@a{sv})", id, item_properties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
        return;
    }
    if (m == "GetProperty") {
        gint id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* props = item_properties(id);
        GVariant* v = g_variant_lookup_value(props, name, nullptr);
        // props is still floating; sinking and releasing it frees the dictionary. v stays valid
        // because the lookup returned a reference of its own.
        g_variant_unref(g_variant_ref_sink(props));
        if (v == nullptr) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                       "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
        // v is not floating, so the reply took a further reference and the one from the lookup is
        // released here.
        g_variant_unref(v);
        return;
    }
    // Shared by Event and EventGroup. Only "clicked" on a real entry reaches the menu callback,
    // with id 1 standing for kTrayMenu[0]; other events, the root and separators are dropped.
    const auto activate = [cb](gint id, const gchar* event) {
        if (std::string_view(event) != "clicked" || id < 1 || id > kItemCount)
            return;
        const TrayMenuItem& item = kTrayMenu[id - 1];
        if (!item.id.empty() && cb->menu)
            cb->menu(item.id);
    };
    if (m == "Event") {
        gint id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 ts = 0;
        g_variant_get(params, "(i&svu)", &id, &event, &payload, &ts);
        // event points into params, which belong to the invocation; the reply below gives that up,
        // so the name is copied first.
        const std::string ev = event;
        if (payload != nullptr)
            g_variant_unref(payload);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        activate(id, ev.c_str());
        return;
    }
    if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        // Events are collected first and acted on after the reply, so the host has its answer
        // before a callback starts and the copied names outlast the invocation.
        std::vector<std::pair<gint, std::string>> chosen;
        gint id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 ts = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &ts)) {
            chosen.emplace_back(id, event);
            // g_variant_iter_next leaves freeing to the caller, unlike g_variant_iter_loop, so the
            // payload is released on each pass although it is not used.
            g_variant_unref(payload);
        }
        g_variant_iter_free(events);
        // A null builder stands for an empty array: no id is reported as failed, even one that
        // activate ignores.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
        for (const auto& [i, e] : chosen)
            activate(i, e.c_str());
        return;
    }
    if (m == "AboutToShow") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(aiai)", nullptr, nullptr));
        return;
    }
    // GDBus turns undeclared methods away itself, so this answers one declared in the XML without
    // a branch here; with no reply the caller would wait for its timeout.
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError** error, gpointer) {
    const std::string_view p = name;
    if (p == "Version")
        return g_variant_new_uint32(3);
    if (p == "TextDirection")
        return g_variant_new_string("ltr");
    if (p == "Status")
        return g_variant_new_string("normal");
    if (p == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// The third slot is the property setter, null because every property in the XML is read-only.
const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_property, nullptr, {}};

}  // namespace

// Only starts the claim of the name. on_bus_acquired runs later from the main loop, so nothing is
// exported yet when the constructor returns.
Tray::Tray(GdkPixbuf* icon, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), pixmaps_(make_pixmaps(icon)) {
    // The process id keeps the names of running processes apart: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    owner_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                               &Tray::on_bus_acquired, nullptr, nullptr, this, nullptr);
}

Tray::~Tray() {
    // Cancelling makes a pending state read end with the cancelled error, on which on_host_state
    // leaves the Tray alone. The steps after it stop the other callbacks that hold this pointer; a
    // zero id marks something that was not set up.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (watch_id_ != 0)
        g_bus_unwatch_name(watch_id_);
    if (bus_ != nullptr) {
        if (signals_id_ != 0)
            g_dbus_connection_signal_unsubscribe(bus_, signals_id_);
        if (item_reg_ != 0)
            g_dbus_connection_unregister_object(bus_, item_reg_);
        if (menu_reg_ != 0)
            g_dbus_connection_unregister_object(bus_, menu_reg_);
        g_object_unref(bus_);
    }
    if (owner_id_ != 0)
        g_bus_unown_name(owner_id_);
    g_variant_unref(pixmaps_);
}

void Tray::on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    // The reference keeps the connection for later calls and the destructor. While bus_ is null,
    // register_with_watcher and read_host_state do nothing.
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    GDBusNodeInfo* info = node_info();
    if (info == nullptr)
        return;
    // Both objects are exported before the watch below starts, because a host may query the item
    // as soon as it is registered.
    self->item_reg_ = g_dbus_connection_register_object(
        bus, kItemPath, g_dbus_node_info_lookup_interface(info, "org.kde.StatusNotifierItem"),
        &kItemVtable, self, nullptr, nullptr);
    self->menu_reg_ = g_dbus_connection_register_object(
        bus, kMenuPath, g_dbus_node_info_lookup_interface(info, "com.canonical.dbusmenu"),
        &kMenuVtable, self, nullptr, nullptr);
    // The watcher tells of hosts coming and going with its own signals (and
    // some watchers with a property change); each sends the question again.
    self->signals_id_ = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Tray::on_watcher_signal, self, nullptr);
    // Register now and whenever a tray host (re)starts.
    self->watch_id_ = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher_appeared,
        &Tray::on_watcher_vanished, self, nullptr);
}

void Tray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    // A restarted watcher has lost the earlier registration, so it is sent at each appearance. The
    // state is read as well, since a host already there would send no signal.
    self->register_with_watcher();
    self->read_host_state();
}

// Also runs at the start when nobody owns the watcher's name.
void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Tray*>(data)->host_present_ = false;
}

void Tray::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar* signal, GVariant*, gpointer data) {
    const std::string_view i = interface;
    const std::string_view s = signal;
    // The signal is only a cue and its values are not used: when one of two hosts leaves, another
    // is still there, so the watcher is asked for the overall state.
    if ((i == kWatcherName &&
         (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")) ||
        (i == "org.freedesktop.DBus.Properties" && s == "PropertiesChanged"))
        static_cast<Tray*>(data)->read_host_state();
}

void Tray::register_with_watcher() {
    if (bus_ == nullptr)
        return;
    // Only the bus name is sent; watchers then look for the item at /StatusNotifierItem, so
    // kItemPath must keep that value.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
                           nullptr);  // no host: no icon, nothing else
}

void Tray::read_host_state() {
    if (bus_ == nullptr)
        return;
    // The call does not block the main loop, and NO_AUTO_START keeps the question from launching a
    // watcher. It carries cancel_ because its reply handler uses this pointer; the registration
    // has no handler and needs none.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_,
                           &Tray::on_host_state, this);
}

void Tray::on_host_state(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // A failure other than cancellation, such as a timeout, counts as no host.
    if (reply == nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (!cancelled)  // the Tray is gone when cancelled
            static_cast<Tray*>(data)->host_present_ = false;
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The call checked only that the reply is a variant, not what is inside. The type test comes
    // first so that g_variant_get_boolean is not run on another type, which counts as false.
    static_cast<Tray*>(data)->host_present_ =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

}  // namespace rurov::shell
