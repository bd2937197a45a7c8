// KeyGrab: makes a key combination ours alone. While a combination is reserved, its key presses
// reach no other program (the window in front gets none of them), whatever the state of Caps
// Lock and Num Lock, and KeyState still reads the keys as down. A combination is the keys that
// are held together, each a list of virtual-key codes of which any one counts (as a hotkey
// token has them).
//
// Only the keys other than modifiers are taken, and only with the combination's modifiers
// held: the modifiers themselves (Shift, Control, Alt, the Windows keys) still reach the window
// in front, and a combination of modifiers alone (or of modifiers and mouse buttons) reserves
// nothing. On Windows this is RegisterHotKey.
//
// Backends: X11 (x11_key_grab.h: passive grabs on the root window) and a fake for tests
// (fake_key_grab.h). Calls may come from any thread.
#pragma once

#include <string>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/keyboard.h"

namespace talvero::platform {

// The keys of one combination; each entry is one key, any of whose codes counts.
using KeyCombination = std::vector<std::vector<VirtualKey>>;

class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  // Replaces what is reserved by `keys` (empty: nothing is reserved any more). Fails with a
  // text saying what could not be taken (another program holds it, the display is gone); what
  // could be taken stays reserved.
  virtual Status<std::string> reserve(const KeyCombination& keys) = 0;
};

}  // namespace talvero::platform
