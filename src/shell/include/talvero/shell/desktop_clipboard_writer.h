// The platform's plain clipboard writer for the correction window's fallback: the corrected text
// as Unicode text (CF_UNICODETEXT) through the desktop's clipboard sequence, without the private
// marks that fernhand sets. Each text opens a desktop of its own, so any thread may write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "talvero/engine/paste/clipboard_handoff.h"
#include "talvero/platform/paste_desktop.h"

namespace talvero::shell {

class DesktopClipboardWriter : public engine::ClipboardWriter {
 public:
  using DesktopFactory = std::function<std::unique_ptr<platform::PasteDesktop>()>;

  // On the X display ($DISPLAY) unless another desktop is given.
  explicit DesktopClipboardWriter(DesktopFactory open_desktop = {});

  // The error names the failing clipboard call and its code, e.g. "OpenClipboard failed: 1167".
  Status<std::string> set_unicode_text(std::string_view text) override;

 private:
  DesktopFactory open_desktop_;
};

}  // namespace talvero::shell
