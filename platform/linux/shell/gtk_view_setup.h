// How the desktop shell sets up a window and its web view, shared with the benchmark's floor of
// the first frame, so that the floor draws as the program's views do.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace talvero::platform::shell::gtk {

// Composited, every frame of a page reaches X as a whole-window image: one small animation on a
// shown page then keeps the X server busy for all its clients (a paste helper's requests waited
// up to 90 ms each). Drawn without compositing, a frame repaints only what changed, and WebGL
// still draws; but the pixels a frame leaves clear keep what was drawn there before, so a small
// transparent window that animates (`composited`) is composited all the same. Given before the
// view exists: the web process that the views share ends when a view's policy changes under it.
inline WebKitSettings* new_view_settings(bool developer_extras, bool composited = false) {
  return webkit_settings_new_with_settings("hardware-acceleration-policy",
                                           composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                                           "enable-developer-extras",
                                           developer_extras ? TRUE : FALSE, nullptr);
}

// A window whose clear pixels show what lies behind it, where a compositor blends them.
inline void make_window_transparent(GtkWidget* window) {
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);
}

// A view that draws nothing behind its page.
inline void clear_view_background(WebKitWebView* view) {
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

}  // namespace talvero::platform::shell::gtk
