/*
 * Copies a rectangle of the root window into plain colour values, and tests a point against the
 * rectangles that make up a window's shape.
 */
#include "support/screen_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace talvero::e2e {

ScreenArea screen_area(Display* d, int x, int y, int width, int height) {
  ScreenArea area{width, height, {}};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // The size is kept without pixels, which is how complete() tells a failed read.
  if (!image) return area;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // Only the low 24 bits are kept: 0xff102030 is stored as 0x102030.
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
    // Right and bottom edges are exclusive: x 10 with width 5 holds 10 to 14.
    found = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  }
  if (rows) XFree(rows);
  return found;
}

}  // namespace talvero::e2e
