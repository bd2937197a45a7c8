#include "talvero/platform/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "gtk_shell_internal.h"
#include "gtk_view_setup.h"
#include "talvero/common/json.h"

namespace talvero::platform::shell {

namespace gtk {

WindowEntry* ShellState::find(std::string_view label) const {
  int i = index_of(label);
  return i < 0 ? nullptr : windows[static_cast<std::size_t>(i)].get();
}

WindowEntry* ShellState::find(const WebKitWebView* view) const {
  for (const auto& w : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

int ShellState::index_of(std::string_view label) const {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i]->label == label) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Longer than this, one task of ours stalls drawing and input in every window; such a task
// belongs on a blocking thread. Each one is named in the log.
constexpr gint64 kLoopHoldLimitUs = 50 * 1000;

// A task's name as the log shows it: a command's name comes from a page, so only the characters
// of names, and no more than a line's worth of them.
std::string printable_name(std::string_view name) {
  constexpr std::size_t kMax = 48;
  std::string out;
  for (char c : name.substr(0, kMax)) {
    bool plain = g_ascii_isalnum(c) || c == '_' || c == ' ' || c == ':' || c == '.' || c == '-';
    out += plain ? c : '?';
  }
  if (name.size() > kMax) out += "...";
  return out.empty() ? "unnamed" : out;
}

template <typename Fn>
void timed(std::string_view name, Fn&& fn) {
  const gint64 start = g_get_monotonic_time();
  fn();
  const gint64 held = g_get_monotonic_time() - start;
  if (held > kLoopHoldLimitUs) {
    std::fprintf(stderr, "[shell] a task held the loop for %lld ms: %s\n",
                 static_cast<long long>(held / 1000), printable_name(name).c_str());
  }
}

gboolean drain(gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  std::deque<ShellState::Task> batch;
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(s->queue_mu);
    batch.swap(s->tasks);
    events.swap(s->events);
    s->drain_source = 0;
  }
  for (auto& task : batch) timed(task.name, task.run);
  if (!events.empty()) timed("event delivery", [&] { deliver_events(*s, std::move(events)); });
  return G_SOURCE_REMOVE;
}

// With queue_mu held. DEFAULT, not DEFAULT_IDLE: tasks must not queue behind redraws.
void schedule_drain(ShellState& s) {
  if (s.drain_source == 0) s.drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, &s, nullptr);
}

}  // namespace

void ShellState::post(std::string_view name, std::function<void()> task) {
  std::lock_guard lock(queue_mu);
  if (closed) return;
  tasks.push_back({std::string(name), std::move(task)});
  schedule_drain(*this);
}

namespace {

std::int32_t to_physical(double logical, int scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}
std::uint32_t to_physical_size(double logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

GdkWindow* gdk_window_of(const WindowEntry& w) { return gtk_widget_get_window(w.window); }

std::size_t index_in(const ShellState& s, const WindowEntry& w) {
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    if (s.windows[i].get() == &w) return i;
  }
  return 0;
}

template <typename Fn>
void update_mirror(WindowEntry& w, Fn fn) {
  ShellState& s = *w.shell;
  std::lock_guard lock(s.mirror_mu);
  fn(s.mirror[index_in(s, w)]);
}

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
  WebKitSettings* settings = new_view_settings(s.options.inspector);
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

// --- the shape of a transparent window without a compositor ------------------------------------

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

// Cuts the window to the rows its page asked for, or else to its rounded rectangle, where no
// compositor blends its clear pixels, and gives it back its whole area where one does.
void apply_shape(WindowEntry& w, int width, int height) {
  if (w.parked || (w.config.shape_corner_radius <= 0 && !w.page_shape)) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
    gtk_widget_shape_combine_region(w.window, nullptr);
    return;
  }
  cairo_region_t* region =
      w.page_shape ? cairo_region_create_rectangles(w.page_shape->data(),
                                                    static_cast<int>(w.page_shape->size()))
                   : rounded_region(width, height, w.config.shape_corner_radius);
  gtk_widget_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
}

void apply_shape(WindowEntry& w) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  apply_shape(w, width, height);
}

}  // namespace

bool shape_to_page(WindowEntry& w, std::vector<cairo_rectangle_int_t> rows) {
  w.page_shape = std::move(rows);
  if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) return false;
  apply_shape(w);
  return true;
}

namespace {

void on_composited_changed(GdkScreen*, gpointer data) {
  for (auto& w : static_cast<ShellState*>(data)->windows) apply_shape(*w);
}

// --- drawing before the first show -----------------------------------------------------------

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

}  // namespace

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

namespace {

// Whether the pointer's `button` is down now, as the X server has it (a round trip).
bool button_held(GdkWindow* window, guint button) {
  if (window == nullptr || button < 1 || button > 5) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  GdkModifierType mask{};
  gdk_device_get_state(pointer, window, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

// Asks the window manager to end a move of the window (_NET_WM_MOVERESIZE_CANCEL). One that runs
// no move ignores it; a release it has seen arrives before this.
void cancel_move(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(window);
  e.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_MOVERESIZE");
  e.xclient.format = 32;
  e.xclient.data.l[2] = 11;  // _NET_WM_MOVERESIZE_CANCEL
  e.xclient.data.l[4] = 1;   // from an application
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
}

constexpr guint kDragWatchMs = 30;

// While a move runs, its button is watched: a window manager that started the move after the
// release waits for one that never comes, and meanwhile holds the pointer and the keyboard.
gboolean watch_drag(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  GdkWindow* window = gdk_window_of(*w);
  if (window != nullptr && button_held(window, w->drag_button)) return G_SOURCE_CONTINUE;
  if (window != nullptr) cancel_move(window);
  w->drag_watch = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

void end_drag_watch(WindowEntry& w) {
  if (w.drag_watch != 0) g_source_remove(w.drag_watch);
  w.drag_watch = 0;
}

void begin_drag(WindowEntry& w) {
  constexpr gint64 kRecentUs = 1'000'000;
  if (w.press.at_us == 0) return;
  const Press press = std::exchange(w.press, Press{});
  if (gint64 age = g_get_monotonic_time() - press.at_us; age > kRecentUs) {
    std::fprintf(stderr, "[shell] window drag not started: the press is %lld ms old\n",
                 static_cast<long long>(age / 1000));
    return;
  }
  // The page asks after its mousedown, and a quick click has ended by then: a move started
  // without the button would follow the pointer until the next click.
  if (!button_held(gdk_window_of(w), press.button)) {
    std::fprintf(stderr, "[shell] window drag not started: button %u is up\n", press.button);
    return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
  end_drag_watch(w);
  w.drag_button = press.button;
  w.drag_watch = g_timeout_add(kDragWatchMs, watch_drag, &w);
}

namespace {

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkShellOptions options)
      : s_(std::make_unique<ShellState>(std::move(options))) {
    s_->loop = g_main_loop_new(nullptr, FALSE);
  }
  ~GtkBackend() override {
    if (s_->on_loop()) shutdown();
  }

  ShellStatus start(BackendHost& host) override {
    if (!s_->on_loop()) return err(ShellError{"the GTK shell starts on the thread that made it"});
    const ShellConfig& config = host.config();
    s_->host = &host;
    refresh_scale(*s_);
    g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(on_monitors_changed),
                     s_.get());
    g_signal_connect(gdk_screen_get_default(), "composited-changed",
                     G_CALLBACK(on_composited_changed), s_.get());
    if (config.default_window_icon) set_default_icon(*config.default_window_icon);

    std::string data_dir = s_->options.web_data_dir.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr);
    s_->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!s_->options.web_extensions_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(s_->context,
                                                      s_->options.web_extensions_dir.c_str());
    }
    register_scheme(*s_);

    int scale = s_->scale.load();
    WebKitWebView* first = nullptr;
    for (const auto& configured : config.windows) {
      const WindowConfig c = fit_to_work_area(*s_, configured);
      auto w = create_window(*s_, c, first);
      if (!first) first = w->view;
      WindowState st;
      st.always_on_top = c.always_on_top;
      LogicalPosition at = initial_position(*s_, c);
      st.position = {to_physical(at.x, scale), to_physical(at.y, scale)};
      st.size = {to_physical_size(c.size.width, scale), to_physical_size(c.size.height, scale)};
      {
        std::lock_guard lock(s_->mirror_mu);
        s_->mirror.push_back(st);
        s_->xids.push_back(static_cast<std::int64_t>(GDK_WINDOW_XID(gdk_window_of(*w))));
      }
      apply_shape(*w, static_cast<int>(std::lround(c.size.width)),
                  static_cast<int>(std::lround(c.size.height)));
      // The first page's web process starts while the other windows are made.
      if (w->label == s_->options.first_page) load_page(*w);
      s_->windows.push_back(std::move(w));
    }
    load_pages_in_order();
    return Unit{};
  }

  void run_loop() override {
    if (s_->quit_requested) return;
    g_main_loop_run(s_->loop);
  }
  void post(std::function<void()> task) override { s_->post({}, std::move(task)); }
  void post_named(std::string_view name, std::function<void()> task) override {
    s_->post(name, std::move(task));
  }
  void quit() override {
    s_->quit_requested = true;
    g_main_loop_quit(s_->loop);
    // A quit just before the loop starts would be lost without this.
    s_->post("quit", [s = s_.get()] { g_main_loop_quit(s->loop); });
  }
  void shutdown() override {
    {
      std::lock_guard lock(s_->queue_mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->tasks.clear();
      s_->events.clear();
      if (s_->drain_source != 0) g_source_remove(s_->drain_source);
      s_->drain_source = 0;
    }
    s_->host = nullptr;
    if (GdkScreen* screen = gdk_screen_get_default()) {
      g_signal_handlers_disconnect_by_data(screen, s_.get());
    }
    destroy_tray(*s_);
    if (s_->parked_answer_sweep != 0) g_source_remove(s_->parked_answer_sweep);
    s_->parked_answer_sweep = 0;
    s_->parked_answers.clear();
    for (auto& w : s_->windows) {
      end_drag_watch(*w);
      if (w->collect_garbage_timer != 0) g_source_remove(w->collect_garbage_timer);
      w->collect_garbage_timer = 0;
      gtk_widget_destroy(w->window);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (s_->context) g_object_unref(s_->context);
    s_->context = nullptr;
    g_main_loop_unref(s_->loop);
    s_->loop = nullptr;
  }

  bool is_own_origin(std::string_view origin) const override { return origin == kOrigin; }

  bool has_window(std::string_view label) const override { return s_->index_of(label) >= 0; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& w : s_->windows) out.push_back(w->label);
    return out;
  }

  ShellStatus show(std::string_view label) override {
    return apply(
        "window show", label, [](WindowState& st) { st.visible = true; },
        [](WindowEntry& w) {
          load_at_show(w);
          unpark(w, true);
          gtk_widget_show(w.window);
        });
  }
  ShellStatus hide(std::string_view label) override {
    return apply(
        "window hide", label,
        [](WindowState& st) {
          st.visible = false;
          st.focused = false;
        },
        [](WindowEntry& w) {
          unpark(w, false);
          gtk_widget_hide(w.window);
        });
  }
  ShellStatus set_focus(std::string_view label) override {
    return apply(
        "window focus", label, [](WindowState& st) { st.visible = true; },
        [](WindowEntry& w) {
          load_at_show(w);
          unpark(w, true);
          gtk_widget_show(w.window);
          guint32 now = gdk_x11_get_server_time(gdk_window_of(w));
          gtk_window_present_with_time(GTK_WINDOW(w.window), now);
        });
  }
  ShellStatus minimize(std::string_view label) override {
    return apply(
        "window minimize", label,
        [](WindowState& st) {
          st.minimized = true;
          st.focused = false;
        },
        [](WindowEntry& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  ShellStatus unminimize(std::string_view label) override {
    return apply(
        "window unminimize", label, [](WindowState& st) { st.minimized = false; },
        [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  ShellStatus start_dragging(std::string_view label) override {
    return apply(
        "window drag", label, [](WindowState&) {}, [](WindowEntry& w) { begin_drag(w); });
  }
  ShellStatus set_always_on_top(std::string_view label, bool on) override {
    return apply(
        "window on top", label, [on](WindowState& st) { st.always_on_top = on; },
        [on](WindowEntry& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  ShellStatus set_position(std::string_view label, PhysicalPosition p) override {
    int scale = s_->scale.load();
    return move_to(label, p, {static_cast<double>(p.x) / scale, static_cast<double>(p.y) / scale});
  }
  ShellStatus set_position(std::string_view label, LogicalPosition p) override {
    int scale = s_->scale.load();
    return move_to(label, {to_physical(p.x, scale), to_physical(p.y, scale)}, p);
  }
  ShellStatus set_size(std::string_view label, LogicalSize size) override {
    int scale = s_->scale.load();
    PhysicalSize physical{to_physical_size(size.width, scale),
                          to_physical_size(size.height, scale)};
    int width = static_cast<int>(std::lround(size.width));
    int height = static_cast<int>(std::lround(size.height));
    if (width <= 0 || height <= 0) return err(ShellError{"window size must be positive"});
    return apply(
        "window size", label, [physical](WindowState& st) { st.size = physical; },
        [width, height, size](WindowEntry& w) {
          GtkWindow* win = GTK_WINDOW(w.window);
          set_size_hints(win, w.config, size);
          gtk_window_set_default_size(win, width, height);
          gtk_window_resize(win, width, height);
          apply_shape(w, width, height);
        });
  }

  Result<WindowState, ShellError> window_state(std::string_view label) const override {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    std::lock_guard lock(s_->mirror_mu);
    return s_->mirror[static_cast<std::size_t>(i)];
  }
  Result<double, ShellError> scale_factor(std::string_view label) const override {
    if (!has_window(label)) return err(window_not_found(label));
    return static_cast<double>(s_->scale.load());
  }
  Result<std::int64_t, ShellError> native_handle(std::string_view label) const override {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    std::lock_guard lock(s_->mirror_mu);
    return s_->xids[static_cast<std::size_t>(i)];
  }

  Result<std::vector<Monitor>, ShellError> available_monitors() const override {
    auto monitors = s_->monitors.monitors();
    for (auto& m : monitors) m.scale_factor = s_->scale.load();
    return monitors;
  }
  Result<CursorPosition, ShellError> cursor_position() const override {
    return s_->monitors.cursor();
  }

  ShellStatus deliver_event(std::string_view event, const Json& payload) override {
    std::lock_guard lock(s_->queue_mu);
    if (s_->closed) return Unit{};
    s_->events.emplace_back(std::string(event), to_compact_json(payload));
    schedule_drain(*s_);
    return Unit{};
  }

  ShellStatus create_tray(const TrayConfig& tray) override {
    if (!s_->on_loop()) return err(ShellError{"the tray is made on the shell's thread"});
    return gtk::create_tray(*s_, tray);
  }
  bool tray_connected() const override { return s_->tray_connected; }

 private:
  template <typename Mirror, typename Op>
  ShellStatus apply(std::string_view what, std::string_view label, Mirror mirror, Op op) {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    WindowEntry* w = s_->windows[static_cast<std::size_t>(i)].get();
    {
      std::lock_guard lock(s_->mirror_mu);
      mirror(s_->mirror[static_cast<std::size_t>(i)]);
    }
    if (s_->on_loop()) {
      op(*w);
    } else {
      s_->post(what, [w, op] { op(*w); });
    }
    return Unit{};
  }

  ShellStatus move_to(std::string_view label, PhysicalPosition physical, LogicalPosition logical) {
    int x = static_cast<int>(std::lround(logical.x));
    int y = static_cast<int>(std::lround(logical.y));
    return apply(
        "window move", label, [physical](WindowState& st) { st.position = physical; },
        [x, y](WindowEntry& w) {
          if (w.parked) {
            w.place = {x, y};
            return;
          }
          w.requested = std::pair{x, y};
          w.requested_at_us = g_get_monotonic_time();
          gtk_window_move(GTK_WINDOW(w.window), x, y);
        });
  }

  // The first page loads now, the others once it has drawn (see GtkShellOptions::first_page).
  void load_pages_in_order() {
    if (s_->windows.empty()) return;
    WindowEntry* first = s_->find(s_->options.first_page);
    for (auto& w : s_->windows) {
      w->page_held = first != nullptr && w.get() != first;
      if (!w->page_held) load_page(*w);
    }
    WindowEntry& front = *s_->windows.front();
    if (front.page_requested) {
      // The first window is the one the program shows at start: it draws off-screen meanwhile,
      // and is hidden for good when no show came within the time.
      park(front, initial_position(*s_, front.config));
      g_timeout_add_seconds(static_cast<guint>(s_->options.first_window_park_limit.count()),
                            end_parking, &front);
    } else if (first != nullptr) {
      g_signal_connect(first->view, "load-changed", G_CALLBACK(on_first_page_loaded), s_.get());
    }
  }

  std::unique_ptr<ShellState> s_;
};

}  // namespace
}  // namespace gtk

Result<std::unique_ptr<Backend>, std::string> make_gtk_shell_backend(GtkShellOptions options) {
  // A history load (the file, its answer: megabytes each) runs on whichever worker thread is
  // free, and glibc keeps the heap a thread's arena grew to for its next use: one history's
  // worth in each of up to eight arenas a core, 200 MiB more over 50 dictations. Two arenas
  // keep that to one load's worth. A fixed mmap threshold kept it off the heap altogether, but
  // then every load faulted its megabytes in afresh and took twice as long.
  mallopt(M_ARENA_MAX, 2);
  gdk_set_allowed_backends("x11");  // the program works with X window ids
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return err(std::string("the display is not an X11 display"));
  }
  return std::unique_ptr<Backend>(std::make_unique<gtk::GtkBackend>(std::move(options)));
}

}  // namespace talvero::platform::shell
