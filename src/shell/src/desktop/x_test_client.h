// For the desktop and clipboard tests: a private Xvfb (its own display number, ended with the
// object) with DISPLAY pointing at it, and a small X client on it that makes windows, sets their
// properties, moves the pointer and reads the CLIPBOARD selection back.
#pragma once

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>
// Xlib
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/testing.h"
#include "x11/xvfb_display.h"

namespace talvero::shell::testing {

class XTestClient {
 public:
  XTestClient() : display_env_("DISPLAY", xvfb_.name()) {
    if (!xvfb_.name().empty()) d_ = XOpenDisplay(xvfb_.name().c_str());
  }
  ~XTestClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  // False when Xvfb did not come up (the test then skips).
  bool ready() const { return d_ != nullptr; }
  Display* display() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  // A mapped window at (x, y) inside `parent` (the root when 0).
  Window window(int x, int y, unsigned width, unsigned height, Window parent = 0) {
    Window w = XCreateSimpleWindow(d_, parent == 0 ? root() : parent, x, y, width, height, 0, 0, 0);
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // _NET_WM_PID, as clients set it on their top-level windows.
  void set_pid(Window w, long pid) { set_long(w, "_NET_WM_PID", "CARDINAL", pid); }
  // WM_STATE Normal, as a window manager marks the client windows it manages.
  void mark_client(Window w) { set_long(w, "WM_STATE", "WM_STATE", 1); }
  // What a window manager that manages activation announces, naming `w` the active window.
  void announce_active(Window w) {
    Window check = XCreateSimpleWindow(d_, root(), 0, 0, 1, 1, 0, 0, 0);
    set_long(root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW", static_cast<long>(check));
    set_long(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", static_cast<long>(check));
    set_long(root(), "_NET_SUPPORTED", "ATOM",
             static_cast<long>(XInternAtom(d_, "_NET_ACTIVE_WINDOW", False)));
    set_long(root(), "_NET_ACTIVE_WINDOW", "WINDOW", static_cast<long>(w));
  }
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void pointer_to(int x, int y) {
    XWarpPointer(d_, 0, root(), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }

  // The CLIPBOARD converted to `target` (an atom name), or nullopt when its owner refuses or
  // does not answer within 5 s.
  std::optional<std::string> clipboard(const char* target) {
    Window requestor = XCreateSimpleWindow(d_, root(), 0, 0, 1, 1, 0, 0, 0);
    Atom property = XInternAtom(d_, "TALVERO_TEST_CLIP", False);
    XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, target, False),
                      property, requestor, CurrentTime);
    XFlush(d_);
    std::optional<std::string> result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent event;
      if (XCheckTypedWindowEvent(d_, requestor, SelectionNotify, &event)) {
        if (event.xselection.property != 0) result = read_property(requestor, property);
        break;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    XDestroyWindow(d_, requestor);
    XSync(d_, False);
    return result;
  }

  // The atom names the CLIPBOARD's owner offers.
  std::vector<std::string> clipboard_targets() {
    std::vector<std::string> names;
    std::optional<std::string> atoms = clipboard("TARGETS");
    if (!atoms) return names;
    for (std::size_t i = 0; i + sizeof(long) <= atoms->size(); i += sizeof(long)) {
      long atom = 0;
      std::memcpy(&atom, atoms->data() + i, sizeof atom);
      char* name = XGetAtomName(d_, static_cast<Atom>(atom));
      if (name != nullptr) {
        names.emplace_back(name);
        XFree(name);
      }
    }
    return names;
  }

 private:
  void set_long(Window w, const char* property, const char* type, long value) {
    XChangeProperty(d_, w, XInternAtom(d_, property, False), XInternAtom(d_, type, False), 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(d_, False);
  }

  // The property's bytes as Xlib returns them (32-bit items as longs).
  std::string read_property(Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(d_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<char*>(data), count * unit);
    }
    if (data != nullptr) XFree(data);
    return bytes;
  }

  platform::XvfbDisplay xvfb_;
  testutil::ScopedEnv display_env_;
  Display* d_ = nullptr;
};

}  // namespace talvero::shell::testing
