/*
 * Takes one reading of the engine's two dictation flags; each is loaded separately, so they form
 * no joint snapshot.
 */
#include "talvero/shell/dictation_readings.h"

#include "talvero/engine/runtime/runtime_flags.h"

namespace talvero::shell {

DictationReadings engine_dictation_readings() {
  const engine::DictationFlags& flags = engine::dictation_flags();
  return DictationReadings{flags.model_ready.load(), flags.dictation_busy.load()};
}

}  // namespace talvero::shell
