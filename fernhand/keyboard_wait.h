// Keys sent while another client holds the keyboard (a window manager's move or menu, a screen
// locker) reach that client and never the target: the paste waits a little for the grab to end.
// A grab by the target's own program lets the keys through.
#pragma once

#include <string>

#include "paste_env.h"
#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// Succeeds at once when no other client holds the keyboard or the program of `target` holds
// it; else once the grab ends, probing every 25 ms for up to 1 s; then fails with "keyboard
// held by another client".
Status<std::string> wait_for_free_keyboard(platform::PasteDesktop& desktop, platform::Hwnd target,
                                           const PasteEnv& env);

}  // namespace talvero::fernhand
