// The floor of a start: one GTK window with one WebKitWebView, painting in
// software as rurov-desktop does, loading a one-line page that reports its
// second animation frame through a script message. Prints, in ms since the
// Unix epoch, when its window was mapped ("mapped <ms>") and when its page was
// drawn ("drawn <ms>", the page's own clock), then ends.
//   rurov-bare-webview [title]   (the window's title, "bare webview" when none)

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><body style=\"background:#0e121a;color:#fff\">RUROV<script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.bench.postMessage(String(Date.now()))));</script>";

static long long now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static gboolean on_map(GtkWidget* window, GdkEvent* event, gpointer data) {
    (void)window;
    (void)event;
    (void)data;
    printf("mapped %lld\n", now_ms());
    fflush(stdout);
    return FALSE;
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                       gpointer data) {
    (void)manager;
    (void)data;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    printf("drawn %s\n", text);
    fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

int main(int argc, char** argv) {
    // The same painting as the program's: software, without the compositor.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "rurov-bare-webview: cannot open display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "bare webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
