// Which clients a key goes to, as the RECORD extension tells it: the presses the server delivers
// are recorded while input goes out, up to a request of ours that follows it on the same
// connection.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace talvero::platform::x11 {

// Runs `send`, which queues input on `display`, while the record runs, and returns the id bases
// of the clients that the presses of `keycode` in it were delivered to, as core or XInput 2
// events (empty when they reached none). `recording` is a second connection to the same server,
// which the record's data takes while it runs. nullopt when the server lacks RECORD or a step of
// the record (its start, the input's delivery) took longer than `limit`; `send` has not run when
// the record did not start.
std::optional<std::vector<XID>> clients_receiving_key(Display* display, Display* recording,
                                                      KeyCode keycode,
                                                      const std::function<void()>& send,
                                                      std::chrono::milliseconds limit);

}  // namespace talvero::platform::x11
