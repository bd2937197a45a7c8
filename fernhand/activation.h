// Bringing the target's top-level window to the front before the paste input goes out, and the
// focus back to where the user was after it.
#pragma once

#include <string>

#include "paste_env.h"
#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// The target in front: its top-level window, and the window that held the focus before the
// activation took it (0 when the target held it already, or none did).
struct Activation {
  platform::Hwnd top = 0;
  platform::Hwnd previous_focus = 0;
};

// Takes the top-level window of `hwnd` (hwnd itself when it has none). When it already holds
// the keyboard focus, returns at once; otherwise restores it when minimised (then waits 80 ms),
// asks for it to come to the front and waits 90 ms. Fails with "invalid target hwnd: {}" for 0
// or no window and with "target window not in front: {}" when the focus is still not in it
// after the waits, so that no input lands in another window. Both show the given hwnd. What a
// window manager announces as active does not count: any client may write it.
Result<Activation, std::string> activate_target_window(platform::PasteDesktop& desktop,
                                                       platform::Hwnd hwnd, const PasteEnv& env);

// Brings `window`, which held the focus before the paste, to the front again, unless it is 0,
// holds the focus already or is no window any more. A refusal is no failure of the paste.
void return_focus(platform::PasteDesktop& desktop, platform::Hwnd window, const PasteEnv& env);

}  // namespace talvero::fernhand
