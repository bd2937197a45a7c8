// KeyState: whether a key or mouse button is down at the moment of the call, asked by its
// Windows virtual-key code (VK_CONTROL 0x11, VK_LBUTTON 0x01, 'A' 0x41, ...), as
// GetAsyncKeyState answers it.
//
// Backends: X11 (x11_keyboard.h: XQueryKeymap and the pointer's button mask, one table from
// virtual-key codes to keysyms) and an in-memory fake for tests (fake_keyboard.h). Calls may
// come from any thread.
#pragma once

#include <cstdint>

namespace talvero::platform {

using VirtualKey = std::uint32_t;

class KeyState {
 public:
  virtual ~KeyState() = default;
  // True while the key or button is held; false for a code the backend does not know.
  virtual bool is_vk_down(VirtualKey vk) = 0;
};

}  // namespace talvero::platform
