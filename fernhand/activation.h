// Bringing the target's top-level window to the front before the paste input goes out.
#pragma once

#include <string>

#include "paste_env.h"
#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// Takes the top-level window of `hwnd` (hwnd itself when it has none). When it is already in
// front, returns at once; otherwise restores it when minimised (then waits 80 ms), asks for it
// to come to the front and waits 90 ms. Fails with "invalid target hwnd: {}" for 0 or no window
// and with "target window not in front: {}" when it is still not in front after the waits, so
// that no input lands in another window. Both show the given hwnd.
Status<std::string> activate_target_window(platform::PasteDesktop& desktop, platform::Hwnd hwnd,
                                           const PasteEnv& env);

}  // namespace talvero::fernhand
