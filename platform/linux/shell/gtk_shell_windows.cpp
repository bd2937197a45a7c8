// The GTK shell's windows: their creation with their views, the signals that keep each window's
// state copy true, the views' hardening, the window icon and the display's scale.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gtk_shell_internal.h"
#include "gtk_view_setup.h"

// Xlib's macros (Status, None, ...) after the program's own headers.
#include <gdk/gdkx.h>

namespace talvero::platform::shell::gtk {

namespace {

void report(WindowEntry& w, const WindowEvent& e) {
  if (BackendHost* host = w.shell->host) host->window_event(w.label, e);
}

// --- signals that keep the state copy true ---------------------------------------------------

// The state copy's position, and a move event when it changed.
void record_position(WindowEntry& w, PhysicalPosition pos) {
  bool moved = false;
  update_mirror(w, [&](WindowState& st) {
    moved = st.position != pos;
    st.position = pos;
  });
  if (!moved) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::kMoved;
  ev.position = pos;
  report(w, ev);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (w->parked) return FALSE;
  int scale = w->shell->scale.load();
  constexpr gint64 kMoveSettleUs = 1'000'000;
  bool stale = false;
  if (w->requested) {
    GdkRectangle at{e->x, e->y, 0, 0};
    if (GdkWindow* g = gtk_widget_get_window(w->window)) gdk_window_get_frame_extents(g, &at);
    if (*w->requested == std::pair{at.x, at.y}) {
      w->requested.reset();
    } else {
      stale = g_get_monotonic_time() - w->requested_at_us < kMoveSettleUs;
    }
  }
  // The event's x and y are relative to the parent, which is a window manager's frame.
  GdkRectangle frame{e->x, e->y, e->width, e->height};
  if (GdkWindow* g = gtk_widget_get_window(w->window)) gdk_window_get_frame_extents(g, &frame);
  PhysicalPosition pos{frame.x * scale, frame.y * scale};
  if (stale) {
    std::lock_guard lock(w->shell->mirror_mu);
    pos = w->shell->mirror[index_in(*w->shell, *w)].position;
  }
  record_position(*w, pos);
  PhysicalSize size{static_cast<std::uint32_t>(e->width * scale),
                    static_cast<std::uint32_t>(e->height * scale)};
  bool resized = false;
  update_mirror(*w, [&](WindowState& st) {
    resized = st.size != size;
    st.size = size;
  });
  if (resized) {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::kResized;
    ev.size = size;
    report(*w, ev);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  update_mirror(*w, [&](WindowState& st) { st.minimized = iconified; });
  return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  bool active = gtk_window_is_active(GTK_WINDOW(w->window));
  bool changed = false;
  update_mirror(*w, [&](WindowState& st) {
    changed = st.focused != active;
    st.focused = active;
  });
  if (!changed) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::kFocused;
  ev.focused = active;
  report(*w, ev);
}

// Whether the X server shows the window: GTK counts it mapped as soon as it asked the window
// manager to map it, and until the window manager did, the window sits unplaced at 0,0.
bool viewable(GdkWindow* g) {
  XWindowAttributes attributes;
  return g != nullptr &&
         XGetWindowAttributes(GDK_WINDOW_XDISPLAY(g), GDK_WINDOW_XID(g), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// A window manager may place a freshly mapped window after the last configure event GTK saw
// (seen under load, the copy kept 0,0): the first paint once the window is on screen reads the
// position back.
void on_first_paint_after_map(GdkFrameClock* clock, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (!viewable(gdk_window_of(*w))) return;  // the next paint looks again
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_first_paint_after_map),
                                       data);
  if (w->parked || w->requested) return;
  record_position(*w, live_outer_position(*w));
}

void on_map(GtkWidget* widget, gpointer data) {
  if (static_cast<WindowEntry*>(data)->parked) return;
  update_mirror(*static_cast<WindowEntry*>(data), [](WindowState& st) { st.visible = true; });
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_first_paint_after_map), data);
  }
}

void on_unmap(GtkWidget*, gpointer data) {
  if (static_cast<WindowEntry*>(data)->parked) return;
  update_mirror(*static_cast<WindowEntry*>(data), [](WindowState& st) {
    st.visible = false;
    st.focused = false;
  });
}

// Closing never destroys a window: its page and its X id live until the program ends.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::kCloseRequested;
  bool prevented = false;
  if (BackendHost* host = w->shell->host) prevented = host->window_event(w->label, ev);
  if (!prevented) gtk_widget_hide(w->window);
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  if (e->type == GDK_BUTTON_PRESS) {
    w->press = Press{e->button, e->x_root, e->y_root, e->time, g_get_monotonic_time()};
  }
  return FALSE;
}

// --- hardening of the views --------------------------------------------------------------------

bool is_own_page(const char* uri) { return app_path_of(uri).has_value(); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_own_page(uri)) {
      std::fprintf(stderr, "[shell] navigation refused: %s\n", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// One web process holds all pages: when it ends, every page loads again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  std::fprintf(stderr, "[shell] web process ended (%d); reloading the pages\n",
               static_cast<int>(reason));
  for (auto& w : s->windows) webkit_web_view_reload(w->view);
}

}  // namespace

// --- creation ----------------------------------------------------------------------------------

// A window that is not resizable keeps its size through equal minimum and maximum hints: with
// GTK's own non-resizable mode the size would be the view's natural one, never below 200x200.
void set_size_hints(GtkWindow* win, const WindowConfig& c, LogicalSize size) {
  GdkGeometry geometry{};
  int hints = 0;
  if (!c.resizable) {
    geometry.min_width = geometry.max_width = static_cast<int>(std::lround(size.width));
    geometry.min_height = geometry.max_height = static_cast<int>(std::lround(size.height));
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (c.min_size) {
    geometry.min_width = static_cast<int>(c.min_size->width);
    geometry.min_height = static_cast<int>(c.min_size->height);
    hints = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// A window larger than the work area of the monitor it starts on (a small screen with a panel)
// is made to fit, its minimum size with it; its page's layout follows the size.
WindowConfig fit_to_work_area(ShellState& s, WindowConfig c) {
  auto monitors = s.monitors.monitors();
  if (monitors.empty()) return c;
  const Monitor& m = monitors.front();
  double scale = s.scale.load();
  double width = std::floor(m.work_area_size.width / scale);
  double height = std::floor(m.work_area_size.height / scale);
  if (width < 1 || height < 1) return c;
  c.size = {std::min(c.size.width, width), std::min(c.size.height, height)};
  if (c.min_size) {
    c.min_size = LogicalSize{std::min(c.min_size->width, c.size.width),
                             std::min(c.min_size->height, c.size.height)};
  }
  return c;
}

LogicalPosition initial_position(ShellState& s, const WindowConfig& c) {
  if (!c.centered) return c.position;
  auto monitors = s.monitors.monitors();
  double scale = s.scale.load();
  const Monitor& m = monitors.front();
  double x = m.work_area_position.x / scale + (m.work_area_size.width / scale - c.size.width) / 2;
  double y = m.work_area_position.y / scale + (m.work_area_size.height / scale - c.size.height) / 2;
  return {std::max(x, m.work_area_position.x / scale), std::max(y, m.work_area_position.y / scale)};
}

std::unique_ptr<WindowEntry> create_window(ShellState& s, const WindowConfig& c,
                                           WebKitWebView* related) {
  auto w = std::make_unique<WindowEntry>();
  w->shell = &s;
  w->label = c.label;
  w->config = c;
  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(c.size.width), static_cast<int>(c.size.height));
  set_size_hints(win, c, c.size);
  gtk_window_set_decorated(win, c.decorations);
  if (c.transparent) make_window_transparent(w->window);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  // A window that must not take the focus when shown (the overlay during a recording).
  gtk_window_set_focus_on_map(win, c.focused);
  gtk_window_set_accept_focus(win, c.focusable);
  LogicalPosition at = initial_position(s, c);
  gtk_window_move(win, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = new_view_settings(s.options.inspector, c.composited_drawing);
  GObject* view = related
                      ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                           related, "user-content-manager", manager,
                                                           "settings", settings, nullptr))
                      : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                           s.context, "user-content-manager",
                                                           manager, "settings", settings, nullptr));
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view);
  if (c.transparent) clear_view_background(w->view);
  connect_bridge(*w, manager);
  g_object_unref(manager);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(win, "notify::is-active", G_CALLBACK(on_active), w.get());
  g_signal_connect(win, "map", G_CALLBACK(on_map), w.get());
  g_signal_connect(win, "unmap", G_CALLBACK(on_unmap), w.get());

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_realize(w->window);  // the X window exists from here on, unmapped
  return w;
}

void set_default_icon(const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != 4ull * icon.width * icon.height) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

void refresh_scale(ShellState& s) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  s.scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

void on_monitors_changed(GdkScreen*, gpointer data) {
  refresh_scale(*static_cast<ShellState*>(data));
}

PhysicalPosition live_outer_position(const WindowEntry& w) {
  if (w.parked) {
    std::lock_guard lock(w.shell->mirror_mu);
    return w.shell->mirror[index_in(*w.shell, w)].position;
  }
  GdkRectangle frame{};
  if (GdkWindow* g = gdk_window_of(w)) gdk_window_get_frame_extents(g, &frame);
  int scale = w.shell->scale.load();
  return {frame.x * scale, frame.y * scale};
}

}  // namespace talvero::platform::shell::gtk
