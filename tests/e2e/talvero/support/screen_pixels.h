// What the X server shows on the screen, read back with XGetImage, and the bounding shape of a
// window: where a window without a compositor shows the desktop instead of its clear pixels. And
// the windows of a process, with their properties and geometry.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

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

// One 32-bit (or atom) property of `window`; empty when it is not set.
std::vector<long> property(Display* d, ::Window window, const char* name, Atom type);

// Where a window is on the screen (root coordinates), its size and depth, whether it shows.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool viewable = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
std::optional<Geometry> geometry(Display* d, ::Window window);

// The windows of process `pid` that can draw, anywhere in the tree (openbox puts the clients
// into frames of its own).
std::vector<::Window> drawing_windows_of(Display* d, long pid);

}  // namespace talvero::e2e
