#include "clipboard.h"

#include "talvero/platform/clipboard_text.h"

namespace talvero::fernhand {

Status<std::string> set_clipboard_text(platform::PasteDesktop& desktop, std::u16string_view text,
                                       const PasteEnv& env) {
  return platform::set_clipboard_unicode_text(desktop, text, platform::ClipboardMarks::kPrivate,
                                              env.sleep);
}

}  // namespace talvero::fernhand
