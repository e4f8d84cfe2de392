#pragma once

// GTK's own text fields stop blinking their cursor after
// gtk-cursor-blink-timeout seconds without input; WebKit's fields do not, and
// every blink wakes WebKit's frame clock in both processes for a second or
// more. `CaretBlinkPause` applies GTK's rule to the whole program: after that
// time without a key press or a click in its windows it turns the blinking
// off (the cursor stays shown), and on again at the next one.
//
// Main thread only, as every GTK call.

#include <gtk/gtk.h>

namespace rurov::shell {

class CaretBlinkPause {
  public:
    explicit CaretBlinkPause(GtkSettings* settings);
    ~CaretBlinkPause();
    CaretBlinkPause(const CaretBlinkPause&) = delete;
    CaretBlinkPause& operator=(const CaretBlinkPause&) = delete;

    // Watches `widget` for key presses and clicks, for as long as it lives.
    void watch(GtkWidget* widget);
    // A key press or a click.
    void input();

  private:
    static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_timer(gpointer self);
    // The idle time after which the blinking stops, in microseconds.
    [[nodiscard]] gint64 timeout_us() const;
    void arm(gint64 after_us);

    GtkSettings* settings_;
    gint64 last_input_us_;
    guint timer_ = 0;
    bool paused_ = false;  // the blinking is off because of this pause
};

}  // namespace rurov::shell
