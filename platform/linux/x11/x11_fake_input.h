// XTest's fake input, sent as bare requests: libXtst looks XTEST and XInput up with four round
// trips before its first event, where one lookup of XTEST is all that these need.
#pragma once

#include <X11/Xlib.h>

namespace talvero::platform::x11 {

// XTEST's major opcode, or 0 when the server lacks it. One round trip.
int xtest_opcode(Display* display);

// Queues a fake KeyPress, KeyRelease, ButtonPress or ButtonRelease of `detail` (a keycode or a
// button) at the server's current time.
void fake_input(Display* display, int xtest_opcode, int type, unsigned detail);

}  // namespace talvero::platform::x11
