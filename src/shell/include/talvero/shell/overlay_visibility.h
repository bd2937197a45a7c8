// Whether the overlay is shown: from the settings overlay_enabled and
// overlay_show_only_while_recording, and the engine's model and dictation state.
//
// Before the model is ready the overlay keeps whatever visibility it has. The settings are read
// afresh at every call. Callable from any thread; a missing overlay makes it do nothing.
#pragma once

#include <functional>

#include "talvero/platform/shell/app.h"
#include "talvero/shell/window_flags.h"

namespace talvero::shell {

using platform::shell::App;

// The engine's readings the rule needs (its MODEL_READY and DICTATION_BUSY flags).
struct DictationReadings {
  bool model_ready = false;
  bool dictation_busy = false;
};
// Where callers without the readings at hand get them; empty reads as all false.
using DictationReadingsSource = std::function<DictationReadings()>;

// Shows or hides the overlay when its visibility differs from the wanted one; a failure prints
// "[overlay] visibility sync failed: {}" to stderr. While a message stands beside the pill
// (`flags.overlay_message`) the overlay is wanted as when a dictation runs.
void sync_overlay_visibility(const App& app, DictationReadings readings,
                             const WindowFlags& flags = window_flags());

}  // namespace talvero::shell
