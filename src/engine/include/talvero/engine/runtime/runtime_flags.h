// The two process-wide dictation flags that the overlay's visibility rule reads:
// DICTATION_BUSY (the state last sent was recording or transcribing) and MODEL_READY (the
// model-ready watch has opened the engine; set once, never cleared). Both start false and are
// read without a lock.
#pragma once

#include <atomic>

namespace talvero::engine {

struct DictationFlags {
  std::atomic<bool> dictation_busy{false};
  std::atomic<bool> model_ready{false};
};

// The program's flags.
DictationFlags& dictation_flags();

}  // namespace talvero::engine
