// The paste input: Ctrl+V by scan codes, or a right click where the cursor is.
#pragma once

#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// Ctrl down, V down, V up, Ctrl up, as scan-code records in one SendInput call. Scan codes
// below the usual ones (Ctrl 0x1D, V 0x2F) are raised to them.
Status<std::string> send_ctrl_v(platform::PasteDesktop& desktop);

// Right button down and up, without a move.
Status<std::string> send_right_click(platform::PasteDesktop& desktop);

}  // namespace talvero::fernhand
