#pragma once

// GTK's own text fields stop blinking their cursor after
// gtk-cursor-blink-timeout seconds without input; WebKit's fields do not, and
// every blink wakes WebKit's frame clock in both processes for a second or
// more. `CaretBlinkPause` applies GTK's rule to the whole program: after that
// time without a key press or a click in its windows the cursor stops
// blinking, shown, and blinks again at the next one.
//
// The blinking is not turned off (gtk-cursor-blink) but slowed to GTK's
// longest blink time: WebKit keeps a cursor whose blinking is off and that is
// shown asking for a new frame on every frame, so the frame clock of both
// processes would run at the display's rate for as long as the cursor stays.
// A slowed cursor would keep the phase it had, hidden half the time, so each
// watched view's cursor is started again (shown) once the slower blink is set.
// For the same reason a desktop that has the blinking off gets the longest
// blink time instead, for the whole run: the cursor is as steady.
//
// Main thread only, as every GTK call.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace rurov::shell {

class CaretBlinkPause {
  public:
    explicit CaretBlinkPause(GtkSettings* settings);
    ~CaretBlinkPause();
    CaretBlinkPause(const CaretBlinkPause&) = delete;
    CaretBlinkPause& operator=(const CaretBlinkPause&) = delete;

    // Watches `view` for key presses and clicks, and pauses its cursor, for as
    // long as it lives.
    void watch(WebKitWebView* view);
    // A key press or a click.
    void input();

  private:
    static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_timer(gpointer self);
    // The idle time after which the blinking stops, in microseconds.
    [[nodiscard]] gint64 timeout_us() const;
    void arm(gint64 after_us);
    static void forget(gpointer self, GObject* gone);

    GtkSettings* settings_;
    std::vector<WebKitWebView*> views_;  // watched, not owned
    gint64 last_input_us_;
    guint timer_ = 0;
    bool paused_ = false;  // the blinking is slowed by this pause
    bool steady_ = false;  // the desktop has the blinking off
    gint blink_time_ = 0;  // the desktop's blink time, in ms
};

}  // namespace rurov::shell
