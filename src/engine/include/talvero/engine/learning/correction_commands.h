// The correction window's commands. The window (label "correction") shows the last dictated
// text; applying a correction logs it, learns its new words, puts the corrected text on the
// clipboard for Strg+Z + Strg+V in the target, rebuilds the learned rules, emits
// "profile:changed" and hides the window. The last text itself is never changed here.
#pragma once

#include <string_view>

#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/paste/clipboard_handoff.h"
#include "talvero/engine/ui_events.h"
#include "talvero/store/command_result.h"

namespace talvero::engine {

inline constexpr std::string_view kCorrectionWindow = "correction";

struct CorrectionServices {
  ClipboardHandoff& handoff;   // fernhand, text marked private
  ClipboardWriter& clipboard;  // the direct way when the hand-off fails
  DesktopWindows& windows;
  UiEvents& events;
};

// Command correction_get_last: the last dictated text, or null before the first dictation.
store::CommandResult correction_get_last(const CorrectionState& state);

// Command correction_apply: {"changed", "learned_words", "clipboard_ok", "message"}. A blank
// `corrected`, or one equal to `original`, changes nothing ("Keine Änderung — nichts geloggt").
// Otherwise `changed` is true; `learned_words` holds only words that were stored, and the
// message says when the correction or its new words could not be stored, and whether the text
// is on the clipboard. The window is hidden in every case. Never fails.
store::CommandResult correction_apply(CorrectionState& state, std::string_view original,
                                      std::string_view corrected, CorrectionServices& services);

// Command correction_hide: hides the window when there is one; null, or the window's error.
store::CommandResult correction_hide(DesktopWindows& windows);

}  // namespace talvero::engine
