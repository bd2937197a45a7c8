#include "support/screen_pixels.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace talvero::e2e {

ScreenArea screen_area(Display* d, int x, int y, int width, int height) {
  ScreenArea area{width, height, {}};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return area;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      area.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xffffffu);
    }
  }
  XDestroyImage(image);
  return area;
}

bool shape_contains(Display* d, ::Window window, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rows = XShapeGetRectangles(d, window, ShapeBounding, &count, &ordering);
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    const XRectangle& r = rows[i];
    found = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  }
  if (rows) XFree(rows);
  return found;
}

std::vector<long> property(Display* d, ::Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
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
      if (property(d, children[i], "_NET_WM_PID", XA_CARDINAL) == std::vector<long>{pid} &&
          XGetWindowAttributes(d, children[i], &a) && a.c_class == InputOutput) {
        found.push_back(children[i]);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

}  // namespace talvero::e2e
