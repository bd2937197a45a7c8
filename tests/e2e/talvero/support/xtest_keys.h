// Keys pressed and let go through XTest, as the user's keyboard would, on the test's own
// connection to the X server.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace talvero::e2e {

// Presses the keys in order (down) or lets them go in reverse order (up), then syncs.
void press_keys(Display* display, const std::vector<KeySym>& keys, bool down);

}  // namespace talvero::e2e
