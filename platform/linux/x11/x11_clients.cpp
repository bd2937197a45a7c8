#include "x11_clients.h"

// Xlibint.h (the display's private fields) defines min and max; it stays in this file.
#include <X11/Xlibint.h>

namespace talvero::platform::x11 {

// Every client's mask is the same: the server's, told at connection set-up.
XID client_of(Display* display, XID id) { return id & ~display->resource_mask; }

XID own_client(Display* display) { return display->resource_base; }

bool is_own_id(Display* display, XID id) {
  return client_of(display, id) == display->resource_base;
}

}  // namespace talvero::platform::x11
