// KeyWitness: a window of a test's own, on a connection of its own, that notes the keys the X
// server sends it while it has the focus. `keys_sent` taps X through XTest on the test's other
// connection and answers the keys pressed in the window before that tap: the server keeps the
// order of its events, so nothing sent earlier is still on its way. Beside it, the lock keys'
// state as the server keeps it, set through XTest.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <string>
#include <vector>

namespace talvero::platform {

// The modifier mask the modifier map binds the key to; 0 when none.
inline unsigned modifier_mask_of(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    if (code != 0 && map->modifiermap[i] == code) mask = 1u << (i / map->max_keypermod);
  }
  XFreeModifiermap(map);
  return mask;
}

// Turns Caps Lock or Num Lock (`lock_key`) on or off with a tap when it is not so already;
// false when its modifier does not follow.
inline bool set_lock(Display* driver, KeySym lock_key, bool on) {
  const unsigned mask = modifier_mask_of(driver, lock_key);
  const auto is_on = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned state = 0;
    XQueryPointer(driver, DefaultRootWindow(driver), &root, &child, &rx, &ry, &wx, &wy, &state);
    return (state & mask) != 0;
  };
  if (mask == 0) return false;
  if (is_on() != on) {
    const KeyCode code = XKeysymToKeycode(driver, lock_key);
    XTestFakeKeyEvent(driver, code, True, CurrentTime);
    XTestFakeKeyEvent(driver, code, False, CurrentTime);
    XSync(driver, False);
  }
  return is_on() == on;
}

class KeyWitness {
 public:
  explicit KeyWitness(const std::string& display_name)
      : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask);
    XStoreName(display_, window_, "key_witness");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display_, window_, &hints);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~KeyWitness() {
    if (display_) XCloseDisplay(display_);
  }
  KeyWitness(const KeyWitness&) = delete;
  KeyWitness& operator=(const KeyWitness&) = delete;

  // 0 when the display could not be opened.
  Window window() const { return window_; }

  void take_focus() {
    XRaiseWindow(display_, window_);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // The keysyms (of the first column) of the keys pressed in the window since the last call;
  // empty, with `*arrived` false, when the tap does not arrive within 10 s.
  std::vector<KeySym> keys_sent(Display* driver, bool* arrived = nullptr) {
    const KeyCode x = XKeysymToKeycode(driver, XK_x);
    XTestFakeKeyEvent(driver, x, True, CurrentTime);
    XTestFakeKeyEvent(driver, x, False, CurrentTime);
    XSync(driver, False);
    std::vector<KeySym> sent;
    if (arrived) *arrived = false;
    for (;;) {
      if (XPending(display_) == 0) {
        pollfd readable{ConnectionNumber(display_), POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) return {};
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      if (sym == XK_x) break;
      sent.push_back(sym);
    }
    if (arrived) *arrived = true;
    return sent;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

}  // namespace talvero::platform
