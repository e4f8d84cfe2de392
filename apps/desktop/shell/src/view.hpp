#pragma once

// What the shell's files share: the record of one window with its web view,
// and small helpers for the page's call arguments. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app.hpp"
#include "held_events.hpp"
#include "rurov/app/commands.hpp"

namespace rurov::shell {

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};

// The text member `key` of a call's arguments; null when missing or not text.
inline const std::string* string_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

// The boolean member `key`; false when missing or not a boolean.
inline bool bool_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
}

// The refusal of a call that lacks the member `key`.
inline std::string missing_key_text(std::string_view cmd, std::string_view key) {
    return app::invalid_args_text(key, cmd, app::missing_key_text(cmd, key));
}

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

    // The page not asked for yet (load_after_first_frame), and what waits
    // to ask for it: the window's first frame, the idle turn after it, and
    // the time limit.
    std::string pending_page;
    gulong first_frame_handler = 0;
    guint first_frame_idle = 0;
    guint first_frame_timeout = 0;

    // While the mini panel is hidden its task events wait (see HeldEvents).
    bool holding = false;
    HeldEvents held;
};

}  // namespace rurov::shell
