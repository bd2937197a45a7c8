/*
 * Places UTF-16 text on the clipboard in the order the Windows calls demand: open, empty, fill a
 * moveable block, hand it over, close. The extra marker formats are added while the clipboard is
 * still open, and a failure to set them is not reported. Once opening has succeeded, each way out
 * closes the clipboard again.
 */
#include "talvero/platform/clipboard_text.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace talvero::platform {

namespace {

// Another program may hold the clipboard for a moment. The wait follows each failed try, the last
// included, so giving up takes 20 times 15 ms, or 300 ms.
constexpr int kOpenAttempts = 20;
constexpr std::chrono::milliseconds kOpenRetryWait{15};

bool open_clipboard_with_retries(PasteDesktop& desktop, const ClipboardSleep& sleep) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (desktop.open_clipboard()) return true;
    sleep(kOpenRetryWait);
  }
  return false;
}

std::string call_failed(std::string_view call, std::uint32_t code) {
  return std::string(call) + " failed: " + std::to_string(code);
}

// The code is read before the clipboard is closed, which may overwrite it.
Status<std::string> close_and_fail(PasteDesktop& desktop, std::string_view call) {
  std::uint32_t code = desktop.get_last_error();
  (void)desktop.close_clipboard();
  return err(call_failed(call, code));
}

}  // namespace

Status<std::string> set_clipboard_unicode_text(PasteDesktop& desktop, std::u16string_view text,
                                               ClipboardMarks marks, const ClipboardSleep& sleep,
                                               bool also_primary) {
  if (!open_clipboard_with_retries(desktop, sleep)) {
    // The clipboard was never opened, so it is not closed on this path.
    return err(call_failed("OpenClipboard", desktop.get_last_error()));
  }
  if (!desktop.empty_clipboard()) return close_and_fail(desktop, "EmptyClipboard");

  // Two bytes for each UTF-16 unit and two for the terminating zero: "ab" takes 6.
  std::size_t bytes = 2 * text.size() + 2;
  GlobalHandle block = desktop.global_alloc(kGmemMoveable, bytes);
  if (block == 0) return close_and_fail(desktop, "GlobalAlloc");
  void* memory = desktop.global_lock(block);
  if (memory == nullptr) return close_and_fail(desktop, "GlobalLock");
  std::memcpy(memory, text.data(), 2 * text.size());
  std::memset(static_cast<char*>(memory) + 2 * text.size(), 0, 2);
  (void)desktop.global_unlock(block);
  // After success the system owns the block, so it is neither freed nor written to from here on.
  if (!desktop.set_clipboard_data(kCfUnicodeText, block)) {
    return close_and_fail(desktop, "SetClipboardData");
  }

  if (marks == ClipboardMarks::kPrivate) mark_clipboard_private(desktop);
  if (also_primary) set_zero_format(desktop, kPrimarySelectionFormat);
  (void)desktop.close_clipboard();
  return Unit{};
}

// Needs the clipboard open, and emptied beforehand. Stores a 32-bit zero under the named format;
// if a step fails, the format is simply left out.
void set_zero_format(PasteDesktop& desktop, std::string_view name) {
  ClipboardFormat format = desktop.register_clipboard_format(name);
  if (format == 0) return;
  GlobalHandle block = desktop.global_alloc(kGmemMoveable, sizeof(std::uint32_t));
  if (block == 0) return;
  void* memory = desktop.global_lock(block);
  if (memory == nullptr) return;
  const std::uint32_t value = 0;
  std::memcpy(memory, &value, sizeof value);
  (void)desktop.global_unlock(block);
  (void)desktop.set_clipboard_data(format, block);
}

void mark_clipboard_private(PasteDesktop& desktop) {
  for (std::string_view name : kPrivateMarkFormats) set_zero_format(desktop, name);
}

}  // namespace talvero::platform
