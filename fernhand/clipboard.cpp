/*
 * Passes the text to the platform's clipboard sequence with the private marks fixed here, so
 * callers choose only the extra selection and supply the sleep.
 */
#include "clipboard.h"

#include "talvero/platform/clipboard_text.h"

namespace talvero::fernhand {

Status<std::string> set_clipboard_text(platform::PasteDesktop& desktop, std::u16string_view text,
                                       const PasteEnv& env, bool also_primary) {
  return platform::set_clipboard_unicode_text(desktop, text, platform::ClipboardMarks::kPrivate,
                                              env.sleep, also_primary);
}

}  // namespace talvero::fernhand
