// The shell's built-in commands ("plugin:<area>|<name>").

#include "builtins.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "context.hpp"
#include "held_replies.hpp"
#include "permissions.hpp"
#include "rurov/platform/desktop.hpp"
#include "view.hpp"

namespace rurov::shell {

// What a handler gets for one call. It lives on the stack of handle_builtin and holds references,
// so it is gone once the handler returns. A handler that answers later must move `reply` out and
// copy what it still needs from `args`.
struct BuiltinCall {
    DesktopApp& app;
    DesktopApp::View& view;
    std::string_view key;
    const json::Value& args;
    app::ReplyFn reply;

    [[nodiscard]] GtkWindow* window() const { return GTK_WINDOW(view.window); }
    // Expects finished JSON text and passes it on as it is; plain text has to go through ok_text,
    // which quotes it.
    void ok(std::string json_text) { reply(app::CommandReply::resolve_text(std::move(json_text))); }
    void ok_null() { ok("null"); }
    void ok_bool(bool b) { ok(b ? "true" : "false"); }
    void ok_text(std::string_view text) { ok(json::quote(text)); }
    // Rejects the call with a message that names both the command and the absent argument.
    // Handlers return right after it, so that the call is answered once.
    void missing(std::string_view member) {
        reply(app::CommandReply::reject_message(missing_key_text(key, member)));
    }

    static const Builtin kTable[];
};

namespace {

// Picks the direction from the window's present state. The window manager carries the change out
// later, so the null answer says that it was asked for, not that it is done.
void toggle_maximize(BuiltinCall& c) {
    GtkWindow* w = c.window();
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
    c.ok_null();
}

// GTK delivers the clipboard text through a callback, after this handler may have returned. The
// reply therefore moves to the heap, and the callback's unique_ptr takes it over and frees it
// after answering. A null text means that the clipboard held nothing convertible to text, and the
// page gets a rejection; an empty string is a valid answer.
void read_clipboard_text(BuiltinCall& c) {
    auto* heap = new app::ReplyFn(std::move(c.reply));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<app::ReplyFn> r(static_cast<app::ReplyFn*>(data));
            if (text == nullptr)
                (*r)(app::CommandReply::reject_message(
                    "The clipboard contents were not available or were in a different format"));
            else
                (*r)(app::CommandReply::resolve_text(json::quote(text)));
        },
        heap);
}

// Tells the user why a choice was refused, over `parent`; nothing waits for it.
void show_refusal(GtkWindow* parent, const std::string& text) {
    // The text goes in through "%s" because it can contain a file name, and a percent sign in that
    // name would otherwise be read as a format directive.
    GtkWidget* note =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(note), context::kProductName.data());
    gtk_window_set_modal(GTK_WINDOW(note), TRUE);
    // The response signal passes the dialog as its first argument, so gtk_widget_destroy can serve
    // as the handler directly: whichever way the note is closed, it is destroyed.
    g_signal_connect(note, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(note);
}

// Serves both dialog commands and tells them apart by the key. It only sets the dialog up and
// shows it; the page's answer comes from the response handler below, once the user has chosen or
// cancelled.
void file_dialog(BuiltinCall& c) {
    const json::Value& args = c.args;
    const bool save = c.key == "plugin:dialog|save";
    // A save dialog asks for a file name, so "directory" counts only when opening.
    const bool directory = !save && bool_arg(args, "directory");
    const std::string* title = string_arg(args, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title != nullptr ? title->c_str() : file_dialog_title(save, directory).data(), c.window(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // An existing directory is opened as the current folder. Other paths are split:
    // "/data/out/a.txt" opens "/data/out", and then a save dialog proposes the name "a.txt" while
    // an open dialog selects that file. A bare "a.txt" has no parent, so the folder is left to
    // GTK.
    if (const std::string* def = string_arg(args, "defaultPath"); def != nullptr && !def->empty()) {
        const std::filesystem::path p(*def);
        std::error_code ec;
        // With the error code given, a path that cannot be examined does not throw; it counts as
        // no directory and is treated as a file path.
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            if (p.has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            // A name to save under need not exist yet, so it is set as text; set_filename is for
            // selecting a file that is already there.
            if (save)
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            else
                gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    if (const json::Value* filters = args.find("filters");
        filters != nullptr && filters->as_array()) {
        // Each page filter becomes one GTK filter, with the extension "png" turned into the
        // pattern "*.png". Entries that are not strings are skipped, and an extension must come
        // without its dot.
        for (const json::Value& f : *filters->as_array()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            if (const std::string* name = string_arg(f, "name"))
                gtk_file_filter_set_name(filter, name->c_str());
            if (const json::Value* exts = f.find("extensions"); exts != nullptr && exts->as_array())
                for (const json::Value& e : *exts->as_array())
                    if (const std::string* ext = e.as_string())
                        gtk_file_filter_add_pattern(filter, ("*." + *ext).c_str());
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // The dialog owns the reply: the destroy function deletes it together with the dialog. That
    // leaves the signal's one data pointer free for the parent window, which the refusal note
    // needs.
    auto* heap = new app::ReplyFn(std::move(c.reply));
    g_object_set_data_full(G_OBJECT(dialog), "rurov-reply", heap,
                           [](gpointer p) { delete static_cast<app::ReplyFn*>(p); });
    // A refused choice is told in the program's own window and answered as
    // a cancelled dialog: the page has nothing to do with it.
    auto responded = +[](GtkNativeDialog* d, gint response, gpointer parent) {
        auto* r = static_cast<app::ReplyFn*>(g_object_get_data(G_OBJECT(d), "rurov-reply"));
        // "null" stays the answer for a cancelled or closed dialog, for a choice without a local
        // file name and for a refused name. Only an accepted name replaces it, as a quoted JSON
        // string.
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
            std::unique_ptr<char, GFreeDeleter> name(
                gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
            if (name) {
                // The handler is a plain function pointer and cannot capture `directory`, so the
                // kind of choice is read back from the chooser.
                const bool folder = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)) ==
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
                auto chosen = dialog_choice(name.get(), folder);
                if (chosen)
                    answer = json::quote(*chosen);
                else
                    show_refusal(GTK_WINDOW(parent), chosen.error());
            }
        }
        (*r)(app::CommandReply::resolve_text(answer));
        // Drops the reference that gtk_file_chooser_native_new gave, which was kept while the
        // dialog was open. It has to follow the reply, since the reply is deleted along with the
        // dialog's data.
        g_object_unref(d);
    };
    g_signal_connect(dialog, "response", G_CALLBACK(responded), c.window());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Handlers that reach into the application are lambdas here, in the table's
// own scope, which has the shell's access.
const Builtin BuiltinCall::kTable[] = {
    // app
    {"plugin:app|bundle_type"},
    {"plugin:app|identifier", 1, [](BuiltinCall& c) { c.ok_text(context::kIdentifier); }},
    {"plugin:app|name", 1, [](BuiltinCall& c) { c.ok_text(context::kProductName); }},
    {"plugin:app|register_listener"},
    {"plugin:app|remove_listener"},
    {"plugin:app|supports_multiple_windows"},
    {"plugin:app|version", 1, [](BuiltinCall& c) { c.ok_text(context::kVersion); }},
    {"plugin:app|shell_version"},
    // event
    {"plugin:event|emit"},
    {"plugin:event|emit_to"},
    {"plugin:event|listen", 1,
     [](BuiltinCall& c) {
         const std::string* event = string_arg(c.args, "event");
         if (event == nullptr)
             return c.missing("event");
         // The counter is shared by all views and starts at 1, so an id is not given out twice,
         // even across windows. The id is filed under the event name in the calling view and
         // answered as a bare number, such as 1 for the first listener.
         const std::uint64_t id = c.app.next_listener_++;
         c.view.listeners[*event].insert(id);
         c.ok(std::to_string(id));
     }},
    {"plugin:event|unlisten", 1,
     [](BuiltinCall& c) {
         const std::string* event = string_arg(c.args, "event");
         if (event == nullptr)
             return c.missing("event");
         const json::Value* id = c.args.find("eventId");
         if (id == nullptr || id->as_u64() == nullptr)
             return c.missing("eventId");
         // An unknown event or an id already removed changes nothing and still gets null, so a
         // page may unlisten twice. Only the calling view's own listeners are looked at.
         if (auto it = c.view.listeners.find(*event); it != c.view.listeners.end())
             it->second.erase(*id->as_u64());
         c.ok_null();
     }},
    // image
    {"plugin:image|from_bytes"},
    {"plugin:image|from_path"},
    {"plugin:image|new"},
    {"plugin:image|rgba"},
    {"plugin:image|size"},
    // menu
    {"plugin:menu|append"},
    {"plugin:menu|create_default"},
    {"plugin:menu|get"},
    {"plugin:menu|insert"},
    {"plugin:menu|is_checked"},
    {"plugin:menu|is_enabled"},
    {"plugin:menu|items"},
    {"plugin:menu|new"},
    {"plugin:menu|popup"},
    {"plugin:menu|prepend"},
    {"plugin:menu|remove"},
    {"plugin:menu|remove_at"},
    {"plugin:menu|set_accelerator"},
    {"plugin:menu|set_as_app_menu"},
    {"plugin:menu|set_as_help_menu_for_nsapp"},
    {"plugin:menu|set_as_window_menu"},
    {"plugin:menu|set_as_windows_menu_for_nsapp"},
    {"plugin:menu|set_checked"},
    {"plugin:menu|set_enabled"},
    {"plugin:menu|set_icon"},
    {"plugin:menu|set_text"},
    {"plugin:menu|text"},
    // page
    // The main window's task list is in: the mini panel's hidden page is made
    // after it, so that the two do not read their lists at the same time.
    {"plugin:page|tasks_listed", 1,
     [](BuiltinCall& c) {
         c.ok_null();
         // Another view that sends this is answered as well, but starts nothing.
         if (c.view.label == context::kMainLabel)
             c.app.prepare_mini_soon();
     }},
    // A piece of a long reply kept for this window (see HeldReplies),
    // answered as the text itself; the empty text when there is none.
    {HeldReplies::kPieceKey, 1,
     [](BuiltinCall& c) {
         const json::Value* number = c.args.find("reply");
         const json::Value* index = c.args.find("piece");
         // Missing or non-integer arguments leave this empty and so lead to the empty text, not to
         // a rejection as in the listener commands. The view's label goes into the lookup along
         // with the two numbers.
         std::optional<std::string> text;
         if (number != nullptr && number->as_u64() != nullptr && index != nullptr &&
             index->as_u64() != nullptr)
             text = c.app.replies_.piece(c.view.label, *number->as_u64(), *index->as_u64());
         c.reply(app::CommandReply::resolve_bare(text ? std::move(*text) : std::string()));
     }},
    // path
    {"plugin:path|basename"},
    {"plugin:path|dirname"},
    {"plugin:path|extname"},
    {"plugin:path|is_absolute"},
    {"plugin:path|join"},
    {"plugin:path|normalize"},
    {"plugin:path|resolve"},
    {"plugin:path|resolve_directory"},
    // resources
    {"plugin:resources|close"},
    // tray
    {"plugin:tray|get_by_id"},
    {"plugin:tray|new"},
    {"plugin:tray|remove_by_id"},
    {"plugin:tray|set_icon"},
    {"plugin:tray|set_icon_as_template"},
    {"plugin:tray|set_icon_with_as_template"},
    {"plugin:tray|set_menu"},
    {"plugin:tray|set_show_menu_on_left_click"},
    {"plugin:tray|set_temp_dir_path"},
    {"plugin:tray|set_title"},
    {"plugin:tray|set_tooltip"},
    {"plugin:tray|set_visible"},
    // webview
    {"plugin:webview|get_all_webviews"},
    {"plugin:webview|internal_toggle_devtools"},
    {"plugin:webview|webview_position"},
    {"plugin:webview|webview_size"},
    // window
    {"plugin:window|activity_name"},
    {"plugin:window|available_monitors"},
    {"plugin:window|close", 1,
     [](BuiltinCall& c) {
         // Answered before the close is requested, while the page that waits for the answer is
         // still there.
         c.ok_null();
         gtk_window_close(c.window());  // the same road as the window's own close request
     }},
    {"plugin:window|current_monitor"},
    {"plugin:window|cursor_position"},
    {"plugin:window|get_all_windows"},
    {"plugin:window|hide", 1,
     [](BuiltinCall& c) {
         c.ok_null();
         // The panel needs hide_mini, since its task events are held while it is hidden; a bare
         // hide would pass that step by. Other windows are just hidden.
         if (c.view.label == context::kMiniLabel)
             c.app.hide_mini(c.view);
         else
             gtk_widget_hide(c.view.window);
     }},
    {"plugin:window|inner_position"},
    {"plugin:window|inner_size"},
    {"plugin:window|internal_toggle_maximize", 1, toggle_maximize},
    {"plugin:window|is_always_on_top"},
    {"plugin:window|is_closable"},
    {"plugin:window|is_decorated"},
    {"plugin:window|is_enabled"},
    {"plugin:window|is_focused", 1,
     [](BuiltinCall& c) { c.ok_bool(gtk_window_is_active(c.window()) != FALSE); }},
    {"plugin:window|is_fullscreen"},
    {"plugin:window|is_maximizable"},
    // Two permissions grant it: the window defaults and the explicit grant.
    {"plugin:window|is_maximized", 2,
     [](BuiltinCall& c) { c.ok_bool(gtk_window_is_maximized(c.window()) != FALSE); }},
    {"plugin:window|is_minimizable"},
    {"plugin:window|is_minimized"},
    {"plugin:window|is_resizable"},
    {"plugin:window|is_visible", 1,
     [](BuiltinCall& c) { c.ok_bool(gtk_widget_get_visible(c.view.window) != FALSE); }},
    {"plugin:window|minimize", 1,
     [](BuiltinCall& c) {
         gtk_window_iconify(c.window());
         c.ok_null();
     }},
    {"plugin:window|monitor_from_point"},
    {"plugin:window|outer_position"},
    {"plugin:window|outer_size"},
    {"plugin:window|primary_monitor"},
    {"plugin:window|scale_factor"},
    {"plugin:window|scene_identifier"},
    {"plugin:window|start_dragging", 1,
     [](BuiltinCall& c) {
         const DesktopApp::View& v = c.view;
         // The window manager takes over the drag from a mouse press, and needs that press's
         // button, position and time. They come from what the view recorded, because the page's
         // message carries none of them. With button 0 there is no press to go on from, so no drag
         // begins, and the answer is null all the same.
         if (v.press_button != 0)
             gtk_window_begin_move_drag(c.window(), static_cast<gint>(v.press_button),
                                        static_cast<gint>(v.press_x), static_cast<gint>(v.press_y),
                                        v.press_time);
         c.ok_null();
     }},
    {"plugin:window|theme"},
    {"plugin:window|title", 1, [](BuiltinCall& c) { c.ok_text(gtk_window_get_title(c.window())); }},
    {"plugin:window|toggle_maximize", 1, toggle_maximize},
    // clipboard, dialogs, opener
    {"plugin:clipboard-manager|read_text", 1, read_clipboard_text},
    {"plugin:dialog|open", 1, file_dialog},
    {"plugin:dialog|save", 1, file_dialog},
    {"plugin:opener|open_url", 1,
     [](BuiltinCall& c) {
         const std::string* url = string_arg(c.args, "url");
         if (url == nullptr)
             return c.missing("url");
         // Checked here, before anything is queued, so a refused address does not reach the worker
         // or the desktop's opener.
         if (!opener_url_allowed(*url))
             return c.reply(app::CommandReply::reject_message("Not allowed to open url " + *url));
         // Opening can take a while, so it runs on the worker and leaves the main loop free. The
         // job holds its own copy of the address, because `args` belongs to the caller and may be
         // gone by then. The reply is called from the worker thread, with null or the opener's
         // error text.
         c.app.on_worker([u = *url, reply = std::move(c.reply)] {
             auto st = platform::open_uri(u);
             reply(st ? app::CommandReply::resolve_text("null")
                      : app::CommandReply::reject_message(st.error()));
         });
     }},
    {"plugin:opener|reveal_item_in_dir", 1,
     [](BuiltinCall& c) {
         const std::string* path = string_arg(c.args, "path");
         if (path == nullptr)
             return c.missing("path");
         // Works like open_url: the path is copied and the reply moved into the job, which answers
         // from the worker thread when the attempt is over.
         c.app.on_worker([p = *path, reply = std::move(c.reply)] {
             auto st = platform::reveal_path(p);
             reply(st ? app::CommandReply::resolve_text("null")
                      : app::CommandReply::reject_message(st.error()));
         });
     }},
};

// Titles for dialogs to which the page gave none; `save` wins over `directory`. file_dialog hands
// the result's data() to GTK as a C string, so these must remain null-terminated literals.
std::string_view file_dialog_title(bool save, bool directory) {
    if (save)
        return "Сохранение файла";
    return directory ? "Выбор папки" : "Выбор файла";
}

// Lets a valid UTF-8 path through unchanged and refuses others with a message for the user. The
// path travels to the page as JSON text, and a repaired spelling would no longer name the same
// file. A name holding the byte 0xFF, for example, is refused, since that byte does not occur in
// UTF-8.
Result<std::string, std::string> dialog_choice(std::string_view chosen, bool directory) {
    if (g_utf8_validate(chosen.data(), static_cast<gssize>(chosen.size()), nullptr) != FALSE)
        return std::string(chosen);
    // Gives a readable UTF-8 form of the name, fit for the message only. The copy into a string
    // supplies the terminating null that a string_view does not promise.
    std::unique_ptr<char, GFreeDeleter> shown(g_filename_display_name(std::string(chosen).c_str()));
    std::string text = directory ? "Эту папку выбрать нельзя: в её имени или пути есть символы "
                                   "не в кодировке UTF-8 («"
                                 : "Этот файл выбрать нельзя: в его имени или пути есть символы "
                                   "не в кодировке UTF-8 («";
    text += shown.get();
    text += directory ? "»). Переименуйте папку или выберите другую."
                      : "»). Переименуйте файл или выберите другой.";
    return fail(std::move(text));
}

std::span<const Builtin> builtins() {
    return BuiltinCall::kTable;
}

// Compares whole keys, one row after another. The pointer leads into the static table, so it stays
// valid for the whole run; null means that the key has no row.
const Builtin* find_builtin(std::string_view key) {
    const auto all = builtins();
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const Builtin& b) { return b.key == key; });
    return it != all.end() ? &*it : nullptr;
}

// Looks the key up and runs its handler on the main thread, which the GTK calls in the handlers
// need. The reply is used either for the rejection here or by the handler, to which it is moved.
void DesktopApp::handle_builtin(View& v, std::string_view key, const json::Value& args,
                                app::ReplyFn reply) {
    require_main_thread(__func__);
    const Builtin* b = find_builtin(key);
    // Table rows that give only a key have no handler, and are answered with the same "not found"
    // text as keys without a row.
    if (b == nullptr || b->handler == nullptr)  // granted, but nothing on this desktop answers it
        return reply(
            app::CommandReply::reject_message("Command " + std::string(key) + " not found"));
    BuiltinCall call{*this, v, key, args, std::move(reply)};
    b->handler(call);
}

}  // namespace rurov::shell
