// The first frame's floor: a GTK window with one WebKitGTK view and one static page, set up as
// the desktop shell sets up the main window (its view settings, undecorated, transparent, its
// size) and shown at once; prints "first frame" when the page has drawn two animation frames,
// then ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/gtk_view_setup.h"

namespace {

namespace view = talvero::platform::shell::gtk;

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>Talvero<script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.frame.postMessage('')));</script></body></html>";

void on_frame(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("first frame\n");
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  view::make_window_transparent(window);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::frame", G_CALLBACK(on_frame), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "frame");
  WebKitSettings* settings = view::new_view_settings(false);
  GtkWidget* web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                                manager, "settings", settings, nullptr));
  g_object_unref(settings);
  view::clear_view_background(WEBKIT_WEB_VIEW(web_view));
  gtk_container_add(GTK_CONTAINER(window), web_view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(web_view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
