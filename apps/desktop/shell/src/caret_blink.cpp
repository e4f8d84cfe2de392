#include "caret_blink.hpp"

#include <algorithm>

namespace rurov::shell {

namespace {

constexpr gint64 kMicrosPerSecond = 1'000'000;

bool blinking(GtkSettings* settings) {
    gboolean on = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &on, nullptr);
    return on != FALSE;
}

}  // namespace

CaretBlinkPause::CaretBlinkPause(GtkSettings* settings)
    : settings_(GTK_SETTINGS(g_object_ref(settings))), last_input_us_(g_get_monotonic_time()) {
    arm(timeout_us());
}

CaretBlinkPause::~CaretBlinkPause() {
    if (timer_ != 0)
        g_source_remove(timer_);
    if (paused_)
        g_object_set(settings_, "gtk-cursor-blink", TRUE, nullptr);
    g_object_unref(settings_);
}

void CaretBlinkPause::watch(GtkWidget* widget) {
    // Seen before the widget's own handlers, which may stop the event.
    g_signal_connect(widget, "key-press-event", G_CALLBACK(&CaretBlinkPause::on_event), this);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(&CaretBlinkPause::on_event), this);
}

void CaretBlinkPause::input() {
    last_input_us_ = g_get_monotonic_time();
    if (paused_) {
        paused_ = false;
        g_object_set(settings_, "gtk-cursor-blink", TRUE, nullptr);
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
        g_object_set(pause->settings_, "gtk-cursor-blink", FALSE, nullptr);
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
