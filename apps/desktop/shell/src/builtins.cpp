// The shell's built-in commands ("plugin:<area>|<name>").

#include <filesystem>

#include "context.hpp"
#include "permissions.hpp"
#include "rurov/platform/desktop.hpp"
#include "view.hpp"

namespace rurov::shell {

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

}  // namespace rurov::shell
