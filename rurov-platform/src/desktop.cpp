/*
 * Hands files, folders and links to the user's default programs through GIO, shows notifications
 * through libnotify, and asks the file manager over D-Bus to point at an item. open_uri and
 * open_path meet in launch_default, which starts the program without this program's own
 * environment variables and turns a GError into Russian text by way of opener_error. Those
 * variables are collected by set_own_environment in one process-wide list under a mutex, so a
 * launch omits only what was registered before it. reveal_path falls back to open_path when the
 * file manager gives no answer.
 */
#include "rurov/platform/desktop.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rurov::platform {

namespace {

// These four deleters let unique_ptr own what GLib hands out, so early returns release it too.
// Each kind of object needs its own release function, and unique_ptr never calls a deleter on
// null, so none of them checks for it.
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

// Takes ownership of `e`. The message is copied into the returned string before `owner` frees the
// error it belongs to.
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

// What could not be opened, in the words the user reads, and the details
// for the desktop's usual refusals: GLib words those in the language of the
// user's locale, often English, and says no more than these.
struct Opening {
    std::string_view what;
    std::string_view no_program;
    std::string_view not_found;
};

constexpr Opening kFileOpening{"Не удалось открыть файл", "нет программы для файлов этого типа",
                               "файл не найден"};
constexpr Opening kFolderOpening{"Не удалось открыть папку", "нет программы для просмотра папок",
                                 "папка не найдена"};
constexpr Opening kLinkOpening{"Не удалось открыть ссылку", "нет программы для таких ссылок",
                               "адрес не найден"};

// Takes ownership of `e`, which may be null. A GError code has a meaning only within its domain,
// so both are compared before one of our own wordings is chosen.
std::string opener_error(const Opening& opening, GError* e) {
    if (e == nullptr)
        return opener_failure_text(opening.what, "ни одна программа не ответила");
    std::unique_ptr<GError, GErrorFree> owner(e);
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_NOT_SUPPORTED)
        return opener_failure_text(opening.what, opening.no_program);
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_NOT_FOUND)
        return opener_failure_text(opening.what, opening.not_found);
    // Anything else is particular (a program that would not start, a
    // refusal of the desktop's portal): its own text is the detail.
    return opener_failure_text(opening.what, e->message);
}

// The error-code overload does not throw: a path that is missing or cannot be examined counts as a
// file and gets the file wording.
const Opening& opening_of(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) ? kFolderOpening : kFileOpening;
}

// The variables set_own_environment set, which the user's programs do not get.
struct OwnEnvironment {
    std::mutex mutex;
    std::vector<std::string> names;
};

// A function-local static is built on first use, and C++ makes that first use thread-safe, so
// there is no start-up order to keep.
OwnEnvironment& own_environment() {
    static OwnEnvironment own;
    return own;
}

Status<std::string> launch_default(const std::string& uri, const Opening& what) {
    std::unique_ptr<GAppLaunchContext, GObjectUnref> context(g_app_launch_context_new());
    {
        // The lock covers only the copying of names into the context. It is released before the
        // launch, which may take long and must not hold up set_own_environment.
        OwnEnvironment& own = own_environment();
        std::lock_guard lock(own.mutex);
        for (const std::string& name : own.names)
            g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    GError* err = nullptr;
    // On failure `err` passes to opener_error, which frees it, so it must not be touched
    // afterwards.
    if (g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &err) == FALSE)
        return fail(opener_error(what, err));
    return {};
}

}  // namespace

// With "A" and "b" the result is "A. Подробности: b"; without a system text it is just "A", with
// no dangling label.
std::string opener_failure_text(std::string_view what, std::string_view system_text) {
    std::string out(what);
    if (!system_text.empty()) {
        out += ". Подробности: ";
        out += system_text;
    }
    return out;
}

// The length is passed along because a string_view need not end in a zero byte. "a<b" comes back
// as "a&lt;b".
std::string escape_markup(std::string_view text) {
    std::unique_ptr<char, GFree> esc(
        g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return esc.get();
}

// libnotify is initialised once per process, with the app name of the first call; names given
// later are not used for it. A failed start is remembered as well, so later calls fail at once
// without another try.
Status<std::string> notify(std::string_view app_name, std::string_view title, std::string_view body,
                           std::string_view icon) {
    static std::once_flag once;
    static bool ready = false;
    const std::string app(app_name);
    std::call_once(once, [&] { ready = notify_init(app.c_str()) != FALSE; });
    if (!ready)
        return fail(std::string("the notification service could not be started"));
    // Notification servers may read the body as markup, so only the body is escaped. The named
    // strings also give libnotify zero-terminated text that outlives the calls below.
    const std::string t(title), b = escape_markup(body), i(icon);
    std::unique_ptr<NotifyNotification, GObjectUnref> n(
        notify_notification_new(t.c_str(), b.c_str(), i.empty() ? nullptr : i.c_str()));
    GError* err = nullptr;
    if (notify_notification_show(n.get(), &err) == FALSE)
        return fail(take_error(err, "the notification was not shown"));
    return {};
}

// A variable that is already set, even to an empty value, belongs to the user: it is neither
// changed nor recorded, and so still reaches the programs launched later.
void set_own_environment(const char* name, const char* value) {
    if (std::getenv(name) != nullptr)
        return;
    ::setenv(name, value, 1);
    OwnEnvironment& own = own_environment();
    std::lock_guard lock(own.mutex);
    own.names.emplace_back(name);
}

Status<std::string> open_uri(std::string_view uri) {
    return launch_default(std::string(uri), kLinkOpening);
}

Status<std::string> open_path(const std::filesystem::path& path) {
    return launch_default(file_uri(path), opening_of(path));
}

// Tries to have the file manager show the item selected in its folder. If there is no session bus,
// or the call fails or times out, it only opens the folder.
Status<std::string> reveal_path(const std::filesystem::path& path) {
    GError* err = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (bus) {
        const std::string uri = file_uri(path);
        // The "^as" format reads a C array of strings that ends with a null pointer.
        const char* uris[] = {uri.c_str(), nullptr};
        // The call takes over the floating GVariant, so the arguments need no release here. It
        // blocks the calling thread for at most 5000 ms.
        std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err));
        if (reply)
            return {};
    }
    // Either step may have set `err`. It is dropped because the fallback reports its own result.
    if (err != nullptr)
        g_error_free(err);
    // A bare name such as "a.txt" has an empty parent path, which could not be opened, so then the
    // path itself is used.
    return open_path(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace rurov::platform
