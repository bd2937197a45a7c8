// Putting the text on the clipboard: one Unicode-text block plus the private marks that keep
// clipboard history, cloud clipboard and clipboard monitors away from it (the platform's
// clipboard sequence, with the marks and the run's sleeps).
#pragma once

#include <string>
#include <string_view>

#include "paste_env.h"
#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::fernhand {

// Opens the clipboard (20 attempts, 15 ms after each failure), empties it, hands it the text
// as UTF-16 with a 0 terminator, adds the marks and closes it. The error names the failing call
// and its last-error code, e.g. "EmptyClipboard failed: 5"; the clipboard is closed on every
// failure after it was opened. A mark that cannot be set is skipped. `also_primary` offers the
// text as the selection Shift+Insert pastes too (kPrimarySelectionFormat).
Status<std::string> set_clipboard_text(platform::PasteDesktop& desktop, std::u16string_view text,
                                       const PasteEnv& env, bool also_primary = false);

}  // namespace talvero::fernhand
