// The shape of a transparent window where no compositor blends its clear pixels: its rounded
// frame, or the rows its page asked for; its whole area where one composites.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gtk_shell_internal.h"

namespace talvero::platform::shell::gtk {

namespace {

// The rows of a width x height rectangle with corners of radius r.
cairo_region_t* rounded_region(int width, int height, double r) {
  r = std::min({r, width / 2.0, height / 2.0});
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < height; ++y) {
    double centre = y + 0.5;
    double dy = std::max({0.0, r - centre, centre - (height - r)});
    int inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    cairo_rectangle_int_t row{inset, y, width - 2 * inset, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  return region;
}

}  // namespace

// Cuts the window to the rows its page asked for, or else to its rounded rectangle, where no
// compositor blends its clear pixels, and gives it back its whole area where one does.
void apply_shape(WindowEntry& w, int width, int height) {
  if (w.parked || (w.config.shape_corner_radius <= 0 && !w.page_shape)) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
    gtk_widget_shape_combine_region(w.window, nullptr);
    return;
  }
  cairo_region_t* region = w.page_shape
                               ? cairo_region_create_rectangles(
                                     w.page_shape->data(), static_cast<int>(w.page_shape->size()))
                               : rounded_region(width, height, w.config.shape_corner_radius);
  gtk_widget_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
}

void apply_shape(WindowEntry& w) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  apply_shape(w, width, height);
}

bool shape_to_page(WindowEntry& w, std::vector<cairo_rectangle_int_t> rows) {
  w.page_shape = std::move(rows);
  if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) return false;
  apply_shape(w);
  return true;
}

// The pages learn it too, and switch between their looks for either case.
void on_composited_changed(GdkScreen* screen, gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  for (auto& w : s->windows) apply_shape(*w);
  const bool composited = gdk_screen_is_composited(screen);
  deliver_events(*s, {{std::string(kCompositedChanged),
                       std::string(R"({"composited":)") + (composited ? "true}" : "false}")}});
}

}  // namespace talvero::platform::shell::gtk
