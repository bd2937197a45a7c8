// The process that keeps fernhand's clipboard alive on X11 after fernhand has exited: it owns
// the CLIPBOARD selection (and PRIMARY, when kPrimarySelectionFormat is among the formats) and
// answers requests for them until other clients have taken both.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "talvero/platform/paste_desktop.h"

namespace talvero::platform::x11 {

// One clipboard format as set through the desktop: a standard format (name empty) or a
// registered one with its name, and the block's bytes.
struct HeldFormat {
  ClipboardFormat format = 0;
  std::string name;
  std::string bytes;
};

// Parent side: sends the formats to the holder and closes `fd`. False when the holder is gone.
bool send_held_formats(int fd, const std::vector<HeldFormat>& formats);

// Child side, right after fork: detaches (new session, fds 0-2 on /dev/null, every other fd but
// the connection's and `data_fd` closed), reads the formats until EOF and serves them on
// `display`, whose window `owner` took CLIPBOARD at `owned_since`. Never returns.
[[noreturn]] void run_selection_holder(Display* display, Window owner, Time owned_since,
                                       int data_fd);

}  // namespace talvero::platform::x11
