// The process that keeps fernhand's clipboard alive on X11 after fernhand has exited: it owns
// the CLIPBOARD selection (and PRIMARY, when kPrimarySelectionFormat is among the formats) and
// answers requests for them until other clients have taken both.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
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

// The atoms a holder looks up before it serves. Interned on the holder's connection ahead of the
// hand-over (in one request batch), they are in Xlib's atom cache and the holder asks nothing.
inline constexpr const char* kHolderAtomNames[] = {"CLIPBOARD",
                                                   "TARGETS",
                                                   "INCR",
                                                   "UTF8_STRING",
                                                   "text/plain;charset=utf-8",
                                                   "x-kde-passwordManagerHint"};
// Their places in kHolderAtomNames.
enum HolderAtom : std::size_t {
  kAtomClipboard,
  kAtomTargets,
  kAtomIncr,
  kAtomUtf8String,
  kAtomTextPlainUtf8,
  kAtomPasswordHint,  // clipboard managers keep a text with it out of their history
};

// Child side, right after fork: detaches (new session, fds 0-2 on /dev/null, every other fd but
// the connection's closed) and serves `formats` on `display`, whose window `owner` took
// CLIPBOARD at `owned_since`. Never returns.
[[noreturn]] void run_selection_holder(Display* display, Window owner, Time owned_since,
                                       const std::vector<HeldFormat>& formats);

}  // namespace talvero::platform::x11
