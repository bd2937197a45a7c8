// X11Keyboard: KeyState on an X display. Keys come from XQueryKeymap, mouse buttons from the
// pointer's button state (XInput 2 when the server has it, so the back and forward buttons 8
// and 9 count; else the core pointer's buttons 1 to 5). Virtual-key codes map to keysyms
// through one table (`x11_keysyms_for_vk`); "win" is the Super keys, AltGr counts as the
// right Alt key. The keysyms are resolved to keycodes of the current layout, looked up again
// when another client changes the mapping.
//
// A connection of its own selects XInput 2.1 raw key and button events on the root window
// (copies that every client may have; nothing is grabbed). A reading then holds until such an
// event arrives, and `wait_for_activity` sleeps on that socket. Without XInput 2.1, or once
// that connection fails (logged once), every wait is kUnwatched and keys asked within 10 ms of
// each other (half a hotkey poll tick) are answered from one reading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/keyboard.h"

namespace talvero::platform {

// The keysyms (X11 KeySym values) whose keys make the virtual key count as down; empty for a
// code without a key on X11.
std::vector<unsigned long> x11_keysyms_for_vk(VirtualKey vk);

// Mouse button number (1 left, 2 middle, 3 right, 8 back, 9 forward) of a button code, or 0.
unsigned x11_button_for_vk(VirtualKey vk);

class X11Keyboard : public KeyState {
 public:
  // Opens its own connection to `display_name` (null: $DISPLAY). Fails with a text naming the
  // display when it cannot be opened.
  static Result<std::unique_ptr<X11Keyboard>, std::string> open(const char* display_name);
  ~X11Keyboard() override;

  bool is_vk_down(VirtualKey vk) override;
  KeyWait wait_for_activity(std::chrono::nanoseconds timeout) override;

 private:
  struct Impl;
  explicit X11Keyboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvero::platform
