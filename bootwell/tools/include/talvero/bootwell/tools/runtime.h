// Creating the private Python 3.11 runtime of a package profile with uv.
#pragma once

#include <cstdint>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/runner/runner.h"
#include "talvero/bootwell/tools/install_layout.h"

namespace talvero::bootwell {

// Creates the runtime folder's parent, then runs uv "venv" (label "create runtime") with 2 s
// ticks from `start` to `ceiling` − 1, driven by the growth of the managed Python and the
// runtime. Errors: "Installationsordner konnte nicht vorbereitet werden: {}" (nothing ran) or
// "Basis konnte nicht vorbereitet werden: {}" around the runner's text.
RunResult create_runtime_venv(ToolRunner& runner, const InstallLayout& layout, uint8_t start,
                              uint8_t ceiling, ProgressSink& sink,
                              std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace talvero::bootwell
