// A page's drag of its window: a window manager's move from the view's last press, watched
// while it runs so that a move whose button went up ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <utility>

#include "gtk_shell_internal.h"

// Xlib's macros (Status, None, ...) after the program's own headers.
#include <gdk/gdkx.h>

namespace talvero::platform::shell::gtk {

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
// Looks after the release until the window stands still, at most this many.
constexpr int kSettleLooks = 10;

// While a move runs, its button is watched: a window manager that started the move after the
// release waits for one that never comes, and meanwhile holds the pointer and the keyboard.
// After the release the window manager may still be working through the last motions: the
// move has ended once the window stood still between two looks.
gboolean watch_drag(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  GdkWindow* window = gdk_window_of(*w);
  if (w->drag_settle_looks == 0) {
    if (window != nullptr && button_held(window, w->drag_button)) return G_SOURCE_CONTINUE;
    if (window != nullptr) cancel_move(window);
  }
  const PhysicalPosition at = live_outer_position(*w);
  const bool still = w->drag_settle_looks > 0 && at == w->drag_settled_at;
  w->drag_settled_at = at;
  if (!still && window != nullptr && ++w->drag_settle_looks <= kSettleLooks) {
    return G_SOURCE_CONTINUE;
  }
  w->drag_watch = 0;
  end_drag_watch(*w);
  return G_SOURCE_REMOVE;
}

}  // namespace

void end_drag_watch(WindowEntry& w) {
  if (w.drag_watch != 0) g_source_remove(w.drag_watch);
  w.drag_watch = 0;
  w.drag_settle_looks = 0;
  for (auto& ended : std::exchange(w.drag_ended, {})) ended();
}

void begin_drag(WindowEntry& w, std::function<void()> ended) {
  constexpr gint64 kRecentUs = 1'000'000;
  // Whatever happens below, the caller hears of the end, at once when no move starts.
  struct Notify {
    std::function<void()> ended;
    ~Notify() {
      if (ended) ended();
    }
  } notify{std::move(ended)};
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
  if (notify.ended) w.drag_ended.push_back(std::exchange(notify.ended, nullptr));
}

}  // namespace talvero::platform::shell::gtk
