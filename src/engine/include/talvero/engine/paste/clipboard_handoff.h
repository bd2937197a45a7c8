// The two ways the correction window puts a corrected text on the clipboard: through fernhand,
// marked private (kept out of clipboard history, cloud clipboard and monitors), and, when that
// fails, directly as plain Unicode text without any such mark.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/paste/paste_helper.h"
#include "talvero/platform/process.h"

namespace talvero::engine {

class ClipboardHandoff {
 public:
  virtual ~ClipboardHandoff() = default;
  // The text on the clipboard, marked private.
  virtual Status<PasteError> place_private(std::string_view text) = 0;
};

// The platform's plain clipboard writer (CF_UNICODETEXT), asking for no exclusion.
class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  // The error is the system's text.
  virtual Status<std::string> set_unicode_text(std::string_view text) = 0;
};

// The hand-off through fernhand: the text goes into a new temporary file
// "talvero-korrektur-XXXXXX.txt", fernhand runs with "--clipboard-only" and that file, and the
// file is removed when it has ended, whatever the outcome. A non-zero exit is `Exited` with
// fernhand's trimmed standard error.
class FernhandClipboardHandoff : public ClipboardHandoff {
 public:
  using Locator = std::function<Result<std::filesystem::path, PasteError>()>;

  FernhandClipboardHandoff(
      platform::ProcessSpawner& spawner, Clock& clock,
      Locator locate = [] { return locate_paste_helper(); });
  Status<PasteError> place_private(std::string_view text) override;

 private:
  platform::ProcessSpawner& spawner_;
  Clock& clock_;
  Locator locate_;
};

}  // namespace talvero::engine
