// Which X client a resource belongs to: the server hands every client a range of resource ids
// (an id base and a mask), and a client's windows carry ids from its range alone.
#pragma once

#include <X11/Xlib.h>

namespace talvero::platform::x11 {

// The id base of the client whose range holds `id`.
XID client_of(Display* display, XID id);

// This connection's own id base.
XID own_client(Display* display);

// Whether `id` lies in this connection's own range (whether or not it names a resource now).
bool is_own_id(Display* display, XID id);

}  // namespace talvero::platform::x11
