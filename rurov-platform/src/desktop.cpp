#include "rurov/platform/desktop.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace rurov::platform {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

std::string take_error(GError* e, std::string_view fallback) {
    if (e == nullptr)
        return std::string(fallback);
    std::unique_ptr<GError, GErrorFree> owner(e);
    return e->message;
}

std::string file_uri(const std::filesystem::path& path) {
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
    return uri.get();
}

}  // namespace

std::string escape_markup(std::string_view text) {
    std::unique_ptr<char, GFree> esc(
        g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return esc.get();
}

Status<std::string> notify(std::string_view app_name, std::string_view title, std::string_view body,
                           std::string_view icon) {
    static std::once_flag once;
    static bool ready = false;
    const std::string app(app_name);
    std::call_once(once, [&] { ready = notify_init(app.c_str()) != FALSE; });
    if (!ready)
        return fail(std::string("the notification service could not be started"));
    const std::string t(title), b = escape_markup(body), i(icon);
    std::unique_ptr<NotifyNotification, GObjectUnref> n(
        notify_notification_new(t.c_str(), b.c_str(), i.empty() ? nullptr : i.c_str()));
    GError* err = nullptr;
    if (notify_notification_show(n.get(), &err) == FALSE)
        return fail(take_error(err, "the notification was not shown"));
    return {};
}

Status<std::string> open_uri(std::string_view uri) {
    const std::string u(uri);
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err) == FALSE)
        return fail(take_error(err, "no program opens this address"));
    return {};
}

Status<std::string> open_path(const std::filesystem::path& path) {
    return open_uri(file_uri(path));
}

Status<std::string> reveal_path(const std::filesystem::path& path) {
    GError* err = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (bus) {
        const std::string uri = file_uri(path);
        const char* uris[] = {uri.c_str(), nullptr};
        std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err));
        if (reply)
            return {};
    }
    if (err != nullptr)
        g_error_free(err);
    return open_path(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace rurov::platform
