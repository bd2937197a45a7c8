// KeyState: whether a key or mouse button is down at the moment of the call, asked by its
// Windows virtual-key code (VK_CONTROL 0x11, VK_LBUTTON 0x01, 'A' 0x41, ...), as
// GetAsyncKeyState answers it; and a wait for the next time any of them goes down or up, so a
// poller can sleep on the keyboard instead of a timer.
//
// Backends: X11 (x11_keyboard.h: XQueryKeymap and the pointer's button mask, one table from
// virtual-key codes to keysyms, XInput 2 raw events for the wait) and an in-memory fake for
// tests (fake_keyboard.h). Calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvero::platform {

using VirtualKey = std::uint32_t;

enum class KeyWait {
  kActivity,   // a key or button went down or up, or the layout changed: read afresh now
  kQuiet,      // the time passed without any: what was read before still holds
  kUnwatched,  // the backend cannot watch; returned at once, the caller sleeps itself
};

class KeyState {
 public:
  virtual ~KeyState() = default;
  // True while the key or button is held; false for a code the backend does not know.
  virtual bool is_vk_down(VirtualKey vk) = 0;
  // Waits at most `timeout` for any key or button of any device to go down or up. Nothing is
  // intercepted: every other program still gets its input.
  virtual KeyWait wait_for_activity(std::chrono::nanoseconds /*timeout*/) {
    return KeyWait::kUnwatched;
  }
};

}  // namespace talvero::platform
