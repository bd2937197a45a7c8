// The paste input: the paste keys by scan codes (Ctrl+V, or what a terminal emulator takes), or
// a right click where the cursor is.
#pragma once

#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

enum class PasteKeys { kCtrlV, kCtrlShiftV, kShiftInsert };

// The keys that paste into a window of this class. Terminal emulators read Ctrl+V as a literal
// control character and paste on Ctrl+Shift+V; xterm (and uxterm) does nothing on that by
// default and pastes the PRIMARY selection on Shift+Insert. Every other class takes Ctrl+V. The
// class is compared without regard to ASCII case.
PasteKeys paste_keys_for_class(std::string_view class_name);

// The keys down in order, then up in reverse, as scan-code records in one SendInput call to
// `target`. Scan codes below the usual ones (Ctrl 0x1D, Shift 0x2A, V 0x2F, Insert 0x52) are
// raised to them. Returns where the last key's press went.
Result<platform::KeyDelivery, std::string> send_paste_keys(platform::PasteDesktop& desktop,
                                                           PasteKeys keys, platform::Hwnd target);

// Right button down and up, without a move.
Status<std::string> send_right_click(platform::PasteDesktop& desktop);

}  // namespace talvero::fernhand
