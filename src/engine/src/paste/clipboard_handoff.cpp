/*
 * Hands a text to the clipboard through the fernhand helper: find the helper, write the text to a
 * temporary file, run the helper with that file's path and wait for it. Each step returns at its
 * first failure, with its own kind of PasteError.
 */
#include "talvero/engine/paste/clipboard_handoff.h"

#include "talvero/common/text.h"
#include "talvero/engine/temp_file.h"

namespace talvero::engine {

FernhandClipboardHandoff::FernhandClipboardHandoff(platform::ProcessSpawner& spawner, Clock& clock,
                                                   Locator locate)
    : spawner_(spawner), clock_(clock), locate_(std::move(locate)) {}

Status<PasteError> FernhandClipboardHandoff::place_private(std::string_view text) {
  auto helper = locate_();
  if (!helper) return err(std::move(helper.error()));
  auto file = TempFile::create("talvero-korrektur-", ".txt");
  if (!file) return err(PasteError::temp_file(std::move(file.error())));
  // Written and closed before the helper starts, so it finds the complete text.
  if (auto written = file->write_and_close(text); !written) {
    return err(PasteError::temp_file(std::move(written.error())));
  }
  platform::Command command{.program = helper->string(),
                            .args = {"--clipboard-only", file->path().string()}};
  auto run = run_paste_helper(spawner_, std::move(command), clock_);
  if (!run) return err(std::move(run.error()));
  if (run->code != 0) {
    return err(PasteError::exited(run->code, std::string(text::trim(run->std_err))));
  }
  return Unit{};
}

}  // namespace talvero::engine
