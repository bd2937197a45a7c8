// The windows a program shows on the test's X server, as the server has them: properties, the
// geometry on the root, the windows of a process anywhere in the tree (window managers put the
// clients into frames of their own), and the pointer driven through XTest.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace talvero::e2e {

// One 32-bit (or atom) property of `window`; empty when it is not set.
std::vector<long> property(Display* d, ::Window window, const char* name, Atom type);

// Where `window` is on the root and how large, and whether the server shows it.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool viewable = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
std::optional<Geometry> geometry(Display* d, ::Window window);

// The windows of process `pid` that can draw (_NET_WM_PID), anywhere in the tree.
std::vector<::Window> drawing_windows_of(Display* d, long pid);
// The first of them of that size; 0 when there is none.
::Window window_of_size(Display* d, long pid, int width, int height);

// Button 1 down or up, and the pointer to (x, y) on the root, through XTest.
void press_button(Display* d, bool down);
void move_pointer(Display* d, int x, int y);

// A pixel (0xRRGGBB) of the overlay's rim or of a black that shows through, not of a lit body.
bool dark(std::uint32_t rgb);

}  // namespace talvero::e2e
