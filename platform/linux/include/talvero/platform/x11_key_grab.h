// X11KeyGrab: KeyGrab on an X display, through passive grabs (GrabKey) on the root window on a
// connection of its own. Each key other than a modifier is grabbed with the combination's
// modifier masks as the modifier map binds its keys (the Windows keys are the Super keys, Mod4
// on most layouts; Alt may be Mod1 or, as AltGr, another mask, and either counts), each also
// with Caps Lock (LockMask), Num Lock (the mask the map binds Num_Lock to) and both. The server
// then delivers those presses to this connection instead of the focused window; XQueryKeymap
// and the raw events that X11Keyboard reads still see them.
//
// The thread "talvero-hotkey-grab" reads and drops what the grabs deliver, so nothing piles up,
// and grabs again when another client changes the keyboard mapping (a failure then is logged).
// A grab that another client holds (BadAccess) fails `reserve`; the others stay.
#pragma once

#include <memory>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/key_grab.h"

namespace talvero::platform {

class X11KeyGrab : public KeyGrab {
 public:
  // Opens its own connection to `display_name` (null: $DISPLAY). Fails with a text naming the
  // display when it cannot be opened, or when the thread cannot be started.
  static Result<std::unique_ptr<X11KeyGrab>, std::string> open(const char* display_name);
  // Closing the connection ends every grab it holds.
  ~X11KeyGrab() override;

  Status<std::string> reserve(const KeyCombination& keys) override;

 private:
  struct Impl;
  explicit X11KeyGrab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvero::platform
