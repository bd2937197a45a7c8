// Putting a Unicode text on the clipboard through a PasteDesktop: the one sequence that fernhand
// (with the private marks) and the program's plain clipboard writer (without them) share. It
// opens the clipboard (20 attempts, 15 ms after each failure), empties it, hands it the text as
// one CF_UNICODETEXT block (UTF-16 with a 0 terminator), adds the marks when asked for and
// closes it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::platform {

enum class ClipboardMarks {
  kNone,     // a plain text, as any program would set it
  kPrivate,  // kept out of clipboard history, the cloud clipboard and clipboard monitors
};

// How the retries of the open wait.
using ClipboardSleep = std::function<void(std::chrono::milliseconds)>;

// The error names the failing call and its last-error code, e.g. "EmptyClipboard failed: 5";
// the clipboard is closed on every failure after it was opened. A failing close after the text
// was set is ignored. `also_primary` adds kPrimarySelectionFormat after the marks.
Status<std::string> set_clipboard_unicode_text(PasteDesktop& desktop, std::u16string_view text,
                                               ClipboardMarks marks, const ClipboardSleep& sleep,
                                               bool also_primary = false);

// Sets the registered format `name` to a 32-bit 0 on the open clipboard; a failure is skipped.
void set_zero_format(PasteDesktop& desktop, std::string_view name);

// Adds the marks (kPrivateMarkFormats, in order, each a 32-bit 0) to the open clipboard. A mark
// that cannot be registered, allocated or set is skipped: the marks never fail the text.
void mark_clipboard_private(PasteDesktop& desktop);

}  // namespace talvero::platform
