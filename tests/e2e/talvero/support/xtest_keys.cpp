/*
 * Sends key events through XTest; Control and V go down in that order and come up as V, then
 * Control.
 */
#include "xtest_keys.h"

#include <X11/extensions/XTest.h>

namespace talvero::e2e {

void press_keys(Display* display, const std::vector<KeySym>& keys, bool down) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KeySym key = down ? keys[i] : keys[keys.size() - 1 - i];
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
  }
  XSync(display, False);
}

}  // namespace talvero::e2e
