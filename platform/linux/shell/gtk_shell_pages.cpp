// The GTK shell's page loading: the first page first, the others held back until it has drawn,
// and a window parked off-screen so that its page draws before its first show.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "gtk_shell_internal.h"

namespace talvero::platform::shell::gtk {

// A view draws only while some part of its window is visible: the parked window shows one pixel
// of its top left corner (transparent in the rounded pages) and takes no input, focus or
// taskbar entry.
void park(WindowEntry& w, LogicalPosition place) {
  GtkWindow* win = GTK_WINDOW(w.window);
  w.parked = true;
  w.place = {static_cast<int>(std::lround(place.x)), static_cast<int>(std::lround(place.y))};
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_accept_focus(win, FALSE);
  cairo_rectangle_int_t corner{0, 0, 1, 1};
  cairo_region_t* visible = cairo_region_create_rectangle(&corner);
  cairo_region_t* none = cairo_region_create();
  gtk_widget_shape_combine_region(w.window, visible);
  gtk_widget_input_shape_combine_region(w.window, none);
  cairo_region_destroy(visible);
  cairo_region_destroy(none);
  gtk_widget_show(w.window);
}

// Back to the window's own settings; `visible` keeps it mapped.
void unpark(WindowEntry& w, bool visible) {
  if (!w.parked) return;
  GtkWindow* win = GTK_WINDOW(w.window);
  if (!visible) gtk_widget_hide(w.window);
  w.parked = false;
  gtk_widget_shape_combine_region(w.window, nullptr);
  gtk_widget_input_shape_combine_region(w.window, nullptr);
  apply_shape(w);
  gtk_window_set_skip_taskbar_hint(win, w.config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, w.config.skip_taskbar);
  gtk_window_set_focus_on_map(win, w.config.focused);
  gtk_window_set_accept_focus(win, w.config.focusable);
  gtk_window_move(win, w.place.first, w.place.second);
  if (visible) {
    update_mirror(w, [](WindowState& st) { st.visible = true; });
  }
}

// Loads the window's page, once.
void load_page(WindowEntry& w) {
  if (w.page_requested) return;
  w.page_requested = true;
  w.page_held = false;
  std::string uri = std::string(kPagePrefix) + w.config.page;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

// The pages held back for the first page's first frames.
void load_held_pages(ShellState& s) {
  for (auto& w : s.windows) {
    if (w->page_held) load_page(*w);
  }
}

// A window's page loads at its show at the latest; the first page's show lets the held ones go.
void load_at_show(WindowEntry& w) {
  load_page(w);
  if (w.label == w.shell->options.first_page) load_held_pages(*w.shell);
}

// The first page of a window that starts hidden: once it has loaded, the held pages follow.
void on_first_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* s = static_cast<ShellState*>(data);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_page_loaded),
                                       data);
  load_held_pages(*s);
}

gboolean end_parking(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (w->parked) {
    std::fprintf(stderr, "[shell] %s was not shown within %lld s; its page stops drawing\n",
                 w->label.c_str(),
                 static_cast<long long>(w->shell->options.first_window_park_limit.count()));
  }
  unpark(*w, false);
  load_held_pages(*w->shell);
  return G_SOURCE_REMOVE;
}

}  // namespace talvero::platform::shell::gtk
