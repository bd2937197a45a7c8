// What the X server shows on the screen, read back with XGetImage, and the bounding shape of a
// window: where a window without a compositor shows the desktop instead of its clear pixels. The
// windows themselves are in desktop_windows.h.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "support/desktop_windows.h"

namespace talvero::e2e {

// A rectangle of the screen, as 0xRRGGBB, row by row; empty when it could not be read.
struct ScreenArea {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  bool complete() const { return pixels.size() == static_cast<std::size_t>(width * height); }
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

ScreenArea screen_area(Display* d, int x, int y, int width, int height);

// Whether the window's bounding shape holds its pixel (x, y).
bool shape_contains(Display* d, ::Window window, int x, int y);

}  // namespace talvero::e2e
