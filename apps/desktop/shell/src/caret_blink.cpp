#include "caret_blink.hpp"

#include <algorithm>

namespace rurov::shell {

namespace {

constexpr gint64 kMicrosPerSecond = 1'000'000;

// Starts the cursor of the focused text field again: its selection is
// dropped for one frame (WebKit stops the cursor's blinking) and put back
// (WebKit starts it, shown, with the blink time of now). Runs in a script
// world of its own, so the page's scripts see no more than the selection's
// events.
constexpr char kRestartCursor[] = R"JS((() => {
  const field = document.activeElement;
  if (!field || typeof field.setSelectionRange !== "function") return;
  let start, end, direction;
  try {
    ({ selectionStart: start, selectionEnd: end, selectionDirection: direction } = field);
  } catch {
    return;
  }
  if (start === null || start !== end) return;
  document.getSelection().removeAllRanges();
  requestAnimationFrame(() => setTimeout(() => {
    if (document.activeElement === field) field.setSelectionRange(start, end, direction);
  }, 0));
})();)JS";
constexpr char kScriptWorld[] = "rurov-cursor";

bool blinking(GtkSettings* settings) {
    gboolean on = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &on, nullptr);
    return on != FALSE;
}

gint blink_time(GtkSettings* settings) {
    gint ms = 0;
    g_object_get(settings, "gtk-cursor-blink-time", &ms, nullptr);
    return ms;
}

}  // namespace

CaretBlinkPause::CaretBlinkPause(GtkSettings* settings)
    : settings_(GTK_SETTINGS(g_object_ref(settings))), last_input_us_(g_get_monotonic_time()) {
    if (!blinking(settings_)) {
        steady_ = true;
        blink_time_ = blink_time(settings_);
        g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", G_MAXINT,
                     nullptr);
        return;
    }
    arm(timeout_us());
}

CaretBlinkPause::~CaretBlinkPause() {
    if (timer_ != 0)
        g_source_remove(timer_);
    for (WebKitWebView* view : views_) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_weak_unref(G_OBJECT(view), &CaretBlinkPause::forget, this);
    }
    if (steady_)
        g_object_set(settings_, "gtk-cursor-blink", FALSE, "gtk-cursor-blink-time", blink_time_,
                     nullptr);
    else if (paused_)
        g_object_set(settings_, "gtk-cursor-blink-time", blink_time_, nullptr);
    g_object_unref(settings_);
}

void CaretBlinkPause::watch(WebKitWebView* view) {
    // Seen before the view's own handlers, which may stop the event.
    g_signal_connect(view, "key-press-event", G_CALLBACK(&CaretBlinkPause::on_event), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretBlinkPause::on_event), this);
    g_object_weak_ref(G_OBJECT(view), &CaretBlinkPause::forget, this);
    views_.push_back(view);
}

void CaretBlinkPause::forget(gpointer self, GObject* gone) {
    auto& views = static_cast<CaretBlinkPause*>(self)->views_;
    std::erase(views, reinterpret_cast<WebKitWebView*>(gone));
}

void CaretBlinkPause::input() {
    if (steady_)
        return;
    last_input_us_ = g_get_monotonic_time();
    if (paused_) {
        paused_ = false;
        g_object_set(settings_, "gtk-cursor-blink-time", blink_time_, nullptr);
    }
    if (timer_ == 0)
        arm(timeout_us());
}

gboolean CaretBlinkPause::on_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CaretBlinkPause*>(self)->input();
    return FALSE;
}

gboolean CaretBlinkPause::on_timer(gpointer self) {
    auto* pause = static_cast<CaretBlinkPause*>(self);
    pause->timer_ = 0;
    const gint64 idle = g_get_monotonic_time() - pause->last_input_us_;
    const gint64 timeout = pause->timeout_us();
    if (idle < timeout) {
        pause->arm(timeout - idle);
    } else if (blinking(pause->settings_)) {
        // A desktop that has the blinking off keeps it off: only a pause of
        // our own is undone at the next input.
        pause->paused_ = true;
        pause->blink_time_ = blink_time(pause->settings_);
        g_object_set(pause->settings_, "gtk-cursor-blink-time", G_MAXINT, nullptr);
        // The web processes have the new blink time before the script (both
        // go through the same connection, in order).
        for (WebKitWebView* view : pause->views_)
            webkit_web_view_evaluate_javascript(view, kRestartCursor, -1, kScriptWorld, nullptr,
                                                nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

gint64 CaretBlinkPause::timeout_us() const {
    gint seconds = 0;
    g_object_get(settings_, "gtk-cursor-blink-timeout", &seconds, nullptr);
    return std::max<gint64>(seconds, 1) * kMicrosPerSecond;
}

void CaretBlinkPause::arm(gint64 after_us) {
    // Whole milliseconds, at least one, so that a rounding never fires early
    // in a loop.
    const auto ms = static_cast<guint>(std::clamp<gint64>((after_us + 999) / 1000, 1, G_MAXUINT));
    timer_ = g_timeout_add(ms, &CaretBlinkPause::on_timer, this);
}

}  // namespace rurov::shell
