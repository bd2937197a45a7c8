// Which clients a key goes to now, as the RECORD extension tells it: a tap of the key (XTest)
// while the presses the server delivers are recorded, up to a request of ours that follows the
// tap on the same connection.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <vector>

namespace talvero::platform::x11 {

// Taps `keycode` (press and release) through `display` and returns the id bases of the clients
// its core press was delivered to (empty when it reached none, or only as an XInput event, which
// the record does not show). `recording` is a
// second connection to the same server, which the record's data takes while it runs. nullopt
// when the server lacks RECORD or a step of the record (its start, the tap's delivery) took
// longer than `limit` (no key went out when it did not start).
std::optional<std::vector<XID>> clients_receiving_key(Display* display, Display* recording,
                                                      int xtest_opcode, KeyCode keycode,
                                                      std::chrono::milliseconds limit);

}  // namespace talvero::platform::x11
