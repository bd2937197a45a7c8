// The shell's one source of the engine's MODEL_READY and DICTATION_BUSY flags, for the
// overlay's visibility rule wherever the shell applies it.
#pragma once

#include "talvero/shell/overlay_visibility.h"

namespace talvero::shell {

// The engine's flags as they stand now; both false before the engine runs.
DictationReadings engine_dictation_readings();

}  // namespace talvero::shell
