// The torch pair of the nvidia-gpu profile: the direct install from the torch index (when the
// local wheels failed), the import check, and the repair after the package step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/runner/runner.h"
#include "talvero/bootwell/tools/install_layout.h"

namespace talvero::bootwell {

// The folders a torch install writes into (uv's cache, where it downloads and unpacks, and the
// runtime): their growth is the sign of life that ends a uv stuck on a dead connection.
std::vector<std::filesystem::path> torch_activity(const InstallLayout& layout);

// uv "pip install ... torch==2.11.0 torchaudio==2.11.0" from the torch index (label
// "install torch"), 8 s ticks from `start` to `ceiling`. The runner's text is the result.
RunResult install_torch_direct(ToolRunner& runner, const InstallLayout& layout,
                               const std::filesystem::path& python, uint8_t start, uint8_t ceiling,
                               ProgressSink& sink,
                               std::chrono::milliseconds period = std::chrono::seconds(8));

// Whether the interpreter imports torch and torchaudio: "verify audio stack", bounded by the
// runner's `audio_check` limit; true only for exit code 0. The runner's log lines are written.
bool verify_audio_stack(ToolRunner& runner, const std::filesystem::path& python);

// The milestones of the repair: the update at `reached` (after the package step), then the
// reinstall's ticks from `start` to `ceiling`.
struct TorchRepairMilestones {
  uint8_t reached = 67;
  uint8_t start = 64;
  uint8_t ceiling = 66;
};

// Verifies the pair; when it does not import, reinstalls it from the torch index (label
// "repair torch stack") and verifies again. Errors: the runner's text, or "Die Einrichtung
// konnte einen beschädigten Teil nicht ersetzen. Bitte versuche es erneut.".
RunResult repair_torch_stack(ToolRunner& runner, const InstallLayout& layout,
                             const std::filesystem::path& python,
                             const TorchRepairMilestones& milestones, ProgressSink& sink,
                             std::chrono::milliseconds period = std::chrono::seconds(8));

}  // namespace talvero::bootwell
