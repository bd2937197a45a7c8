/*
 * Queries the X server about windows through Xlib and fakes pointer input through XTest. The
 * search by process walks the window tree from the root and matches a property on each window; the
 * search by size then filters that result by geometry. Nothing is cached, so every call sees the
 * server as it is at that moment.
 */
#include "support/desktop_windows.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace talvero::e2e {

std::vector<long> property(Display* d, ::Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  // Xlib hands format 32 data over as an array of C longs, even where a long has 64 bits, hence
  // the cast below. At most 64 items are read; a longer value is cut.
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 64, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

std::optional<Geometry> geometry(Display* d, ::Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  Geometry g{0, 0, a.width, a.height, a.depth, a.map_state == IsViewable};
  ::Window child = None;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the window's origin is translated to the root.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  return g;
}

std::vector<::Window> drawing_windows_of(Display* d, long pid) {
  std::vector<::Window> found;
  std::vector<::Window> pending{DefaultRootWindow(d)};
  while (!pending.empty()) {
    ::Window at = pending.back();
    pending.pop_back();
    ::Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count; ++i) {
      pending.push_back(children[i]);
      XWindowAttributes a;
      // Comparing whole vectors also rejects a window without the property, since that reads as
      // empty.
      if (property(d, children[i], "_NET_WM_PID", XA_CARDINAL) == std::vector<long>{pid} &&
          XGetWindowAttributes(d, children[i], &a) && a.c_class == InputOutput) {
        found.push_back(children[i]);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

::Window window_of_size(Display* d, long pid, int width, int height) {
  for (::Window w : drawing_windows_of(d, pid)) {
    auto g = geometry(d, w);
    if (g && g->width == width && g->height == height) return w;
  }
  return 0;
}

void press_button(Display* d, bool down) {
  XTestFakeButtonEvent(d, 1, down ? True : False, 0);
  // Waits until the server has processed the event, so the caller's next query comes after it.
  XSync(d, False);
}

void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XSync(d, False);
}

bool dark(std::uint32_t rgb) {
  // Every channel must be below 64: 0x3f3f3f is dark, 0x400000 is not.
  return ((rgb >> 16) & 0xff) < 0x40 && ((rgb >> 8) & 0xff) < 0x40 && (rgb & 0xff) < 0x40;
}

}  // namespace talvero::e2e
