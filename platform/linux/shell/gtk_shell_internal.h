// What the parts of the GTK shell backend share: one window's widgets and state copy, and the
// backend's state. Internal to the GTK shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk_answer_body.h"
#include "talvero/platform/gtk_shell.h"
#include "tray/status_notifier_item.h"
#include "x11/x11_monitors.h"

namespace talvero::platform::shell::gtk {

inline constexpr std::string_view kScheme = "talvero";
inline constexpr std::string_view kOrigin = "talvero://app";
inline constexpr std::string_view kPagePrefix = "talvero://app/";
// The event that tells the pages whether the screen blends clear pixels now.
inline constexpr std::string_view kCompositedChanged = "window:composited-changed";

struct ShellState;

// The last mouse press in a window's view, which a page's drag request starts from.
struct Press {
  guint button = 0;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
  gint64 at_us = 0;  // g_get_monotonic_time of the press; 0: none yet
};

struct WindowEntry {
  ShellState* shell = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Press press;  // loop thread only
  // The running move's button and the timer that watches it; loop thread only.
  guint drag_button = 0;
  guint drag_watch = 0;
  // Called once the running move has ended (its button went up, the window stands still);
  // the looks since the release and where the last one found the window. Loop thread only.
  std::vector<std::function<void()>> drag_ended;
  int drag_settle_looks = 0;
  PhysicalPosition drag_settled_at;
  // The last position asked for (logical) and when; configure events of older moves that
  // arrive meanwhile do not overwrite it. Loop thread only.
  std::optional<std::pair<int, int>> requested;
  gint64 requested_at_us = 0;
  // Mapped off-screen before its first show, so that its page draws its first frames (a hidden
  // view runs none); `place` is where the show puts it (logical). Loop thread only.
  bool parked = false;
  std::pair<int, int> place;
  bool page_requested = false;  // loop thread only
  bool page_held = false;       // until the first page has drawn; loop thread only
  // The rows the page asked its window to be cut to where nothing composites (logical pixels);
  // none: the configured rounded rectangle. Loop thread only.
  std::optional<std::vector<cairo_rectangle_int_t>> page_shape;
  // Runs out a while after the page last fetched a part of a large answer; loop thread only.
  guint collect_garbage_timer = 0;
};

struct ShellState;

// A tray waiting for the session bus; `shell` is cleared when the shell ends first.
struct TrayBusWait {
  ShellState* shell;
  TrayConfig tray;
};

struct ShellState {
  explicit ShellState(GtkShellOptions o) : options(std::move(o)), monitors(true) {}

  GtkShellOptions options;
  x11::MonitorSource monitors;
  std::thread::id loop_thread = std::this_thread::get_id();
  BackendHost* host = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::string csp;
  std::atomic<int> scale{1};
  // The tray icon (none without a session bus), its menu as a popup for hosts that ask the item
  // to show it, whether a tray host shows it, and the wait after which its absence is reported.
  bool tray_created = false;
  TrayBusWait* tray_bus_wait = nullptr;  // while the session bus is being reached
  GCancellable* tray_bus_cancel = nullptr;
  std::unique_ptr<sni::StatusNotifierItem> tray_item;
  GtkWidget* tray_menu = nullptr;
  std::atomic<bool> tray_connected{false};
  guint tray_wait_source = 0;
  std::atomic<bool> quit_requested{false};

  // Created at start and kept to the end, so the list itself needs no lock.
  std::vector<std::unique_ptr<WindowEntry>> windows;

  // The copy of every window's state that queries read, by index in `windows`.
  mutable std::mutex mirror_mu;
  std::vector<WindowState> mirror;
  std::vector<std::int64_t> xids;

  // Tasks for the loop, each with what it is for the loop's reports, and events waiting for
  // the next delivery.
  struct Task {
    std::string name;
    std::function<void()> run;
  };
  std::mutex queue_mu;
  std::deque<Task> tasks;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload as JSON text
  guint drain_source = 0;
  bool closed = false;

  // Large answers waiting for the view that asked to fetch them, by token, while the command's
  // thread may still be writing them; when a part was last asked for, and the timer that drops
  // the answers read or abandoned. Loop thread only.
  struct ParkedAnswer {
    WebKitWebView* view;
    std::shared_ptr<AnswerBody> body;
    gint64 parked_at_us;
  };
  std::map<std::string, ParkedAnswer> parked_answers;
  guint parked_answer_sweep = 0;

  bool on_loop() const { return std::this_thread::get_id() == loop_thread; }
  WindowEntry* find(std::string_view label) const;
  WindowEntry* find(const WebKitWebView* view) const;  // nullptr: none of ours
  int index_of(std::string_view label) const;
  // Queues a task for the loop; dropped after shutdown. `name` appears in the report of a
  // task that held the loop too long.
  void post(std::string_view name, std::function<void()> task);
};

// The tray (gtk_shell_tray.cpp); on the loop.
ShellStatus create_tray(ShellState& s, const TrayConfig& tray);
void destroy_tray(ShellState& s);

// The scheme (gtk_shell_scheme.cpp).
// The path of one of the app's own URIs ("talvero://app/..."), percent-decoded once and with its
// dot segments resolved; nullopt for another scheme, host, port or user, for a path that climbs
// above the root, and for an encoded '/' or NUL. So no spelling of a path reaches past the
// embedded files.
std::optional<std::string> app_path_of(const char* uri);
void register_scheme(ShellState& s);
// A stream of the next `size` bytes of `body` (fewer at its end), for WebKit to read on the loop.
GInputStream* answer_stream_new(std::shared_ptr<AnswerBody> body, gsize size);
// Keeps a large answer for its view to fetch through the scheme and gives the path to fetch it
// from; on the loop.
std::string park_answer(ShellState& s, WebKitWebView* view, std::shared_ptr<AnswerBody> body);

// Answers up to this size are the reply itself: making and sending one takes well under a ms.
// A larger one is deflated in pieces of this size, and fetched in parts of a few pieces' worth:
// WebKit gathers each response's body in one buffer on the loop, and the copies as that grows
// are short for a part but long for a whole answer of megabytes.
inline constexpr std::size_t kAnswerPiece = 64 * 1024;
inline constexpr std::size_t kAnswerPart = 16 * kAnswerPiece;

// The bridge (gtk_shell_bridge.cpp).
// The bridge script of the window's page.
std::string bridge_for(const ShellState& s, const WindowEntry& w);
// Connects the view's bridge handler; before its page loads.
void connect_bridge(WindowEntry& w, WebKitUserContentManager* manager);
// Sends the queued events to the pages; on the loop.
void deliver_events(ShellState& s, std::vector<std::pair<std::string, std::string>> events);

// --- shared by the window files -------------------------------------------------------------

inline std::int32_t to_physical(double logical, int scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}
inline std::uint32_t to_physical_size(double logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

inline GdkWindow* gdk_window_of(const WindowEntry& w) { return gtk_widget_get_window(w.window); }

inline std::size_t index_in(const ShellState& s, const WindowEntry& w) {
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    if (s.windows[i].get() == &w) return i;
  }
  return 0;
}

// Changes the window's state copy under its lock.
template <typename Fn>
void update_mirror(WindowEntry& w, Fn fn) {
  ShellState& s = *w.shell;
  std::lock_guard lock(s.mirror_mu);
  fn(s.mirror[index_in(s, w)]);
}

// The windows (gtk_shell_windows.cpp); on the loop.
// A window with its view, realized and hidden, its page not loaded; `related` shares its web
// process (nullptr: the first view, in the shell's context).
std::unique_ptr<WindowEntry> create_window(ShellState& s, const WindowConfig& c,
                                           WebKitWebView* related);
void set_size_hints(GtkWindow* win, const WindowConfig& c, LogicalSize size);
WindowConfig fit_to_work_area(ShellState& s, WindowConfig c);
// Where the window starts (logical): its configured place, or the work area's centre.
LogicalPosition initial_position(ShellState& s, const WindowConfig& c);
void set_default_icon(const Image& icon);
void refresh_scale(ShellState& s);
void on_monitors_changed(GdkScreen*, gpointer data);
// The window's live outer position in physical pixels; on the loop.
PhysicalPosition live_outer_position(const WindowEntry& w);

// Page loading and parking (gtk_shell_pages.cpp); on the loop.
// Maps the window off-screen but for one clear pixel, so its page draws; `place` is where its
// show puts it.
void park(WindowEntry& w, LogicalPosition place);
// Back to the window's own settings; `visible` keeps it mapped.
void unpark(WindowEntry& w, bool visible);
// Loads the window's page, once.
void load_page(WindowEntry& w);
void load_held_pages(ShellState& s);
// A window's page loads at its show at the latest; the first page's show lets the held ones go.
void load_at_show(WindowEntry& w);
void on_first_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
// The end of the first window's parking time: hidden for good if not shown.
gboolean end_parking(gpointer data);

// The shape (gtk_shell_shape.cpp); on the loop.
// Cuts the window to its page's rows or rounded frame where nothing composites.
void apply_shape(WindowEntry& w, int width, int height);
void apply_shape(WindowEntry& w);
void on_composited_changed(GdkScreen*, gpointer data);

// The drag (gtk_shell_drag.cpp).
// Starts a move of the window from the view's last press, if it is recent and its button is
// still down; the move is cancelled when the button is found up while it runs. `ended` runs once
// the move has ended, with the window where the window manager put it (at once when no move
// started). On the loop.
void begin_drag(WindowEntry& w, std::function<void()> ended = {});
// Stops watching the running move and tells those waiting for its end.
void end_drag_watch(WindowEntry& w);
// Cuts the window to `rows` from now on where nothing composites; false (and nothing changed
// now) where a compositor blends its clear pixels. On the loop.
bool shape_to_page(WindowEntry& w, std::vector<cairo_rectangle_int_t> rows);

}  // namespace talvero::platform::shell::gtk
