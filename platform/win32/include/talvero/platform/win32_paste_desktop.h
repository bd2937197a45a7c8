// The Win32 backend of PasteDesktop: each call is the Windows function it is named after
// (OpenClipboard with no owner window, GlobalAlloc, SendInput with the system's INPUT records,
// ...), and get_last_error is GetLastError. Window handles are HWNDs as numbers, memory blocks
// HGLOBALs.
#pragma once

#include <memory>

#include "talvero/platform/paste_desktop.h"

namespace talvero::platform {

std::unique_ptr<PasteDesktop> make_win32_paste_desktop();

}  // namespace talvero::platform
