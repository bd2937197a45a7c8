/*
 * Puts plain text on the desktop clipboard. The UTF-8 input is turned into UTF-16 units and passed
 * to the platform's clipboard function, along with a desktop opened anew for each call and the
 * system clock's sleep for its waits. Only the desktop factory is kept between calls.
 */
#include "talvero/shell/desktop_clipboard_writer.h"

#include "talvero/common/clock.h"
#include "talvero/common/text.h"
#include "talvero/platform/clipboard_text.h"
#include "talvero/platform/x11_paste_desktop.h"

namespace talvero::shell {

namespace {

// UTF-16 code units, surrogate pairs above U+FFFF; invalid UTF-8 becomes U+FFFD.
std::u16string utf16_of(std::string_view utf8) {
  std::u16string units;
  // The byte count is enough room for valid text: a four-byte character becomes two units, a
  // shorter one becomes one.
  units.reserve(utf8.size());
  for (char32_t c : text::to_scalars(utf8)) {
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
      // give 0xDE00.
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return units;
}

}  // namespace

// An empty factory selects the X11 desktop.
DesktopClipboardWriter::DesktopClipboardWriter(DesktopFactory open_desktop)
    : open_desktop_(open_desktop ? std::move(open_desktop) : platform::make_x11_paste_desktop) {}

Status<std::string> DesktopClipboardWriter::set_unicode_text(std::string_view text) {
  std::unique_ptr<platform::PasteDesktop> desktop = open_desktop_();
  return platform::set_clipboard_unicode_text(
      *desktop, utf16_of(text), platform::ClipboardMarks::kNone,
      [](std::chrono::milliseconds wait) { system_clock().sleep_for(wait); });
}

}  // namespace talvero::shell
