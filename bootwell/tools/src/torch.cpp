/*
 * Installs the torch pair, checks it and repairs it, with uv doing the installs and the runtime's
 * own Python doing the check. The repair is built around that check: it runs first to decide
 * whether anything is needed, and again after the reinstall to decide whether it helped. Both
 * installs report under the same stage and count growth in the same folders as a sign of life.
 */
#include "talvero/bootwell/tools/torch.h"

#include "talvero/bootwell/files/setup_log.h"
#include "talvero/bootwell/tools/tool_commands.h"

namespace talvero::bootwell {

namespace {

constexpr std::string_view kPackages = "packages";
constexpr std::string_view kRepairMessage = "Ein Teil wird neu eingerichtet.";

}  // namespace

std::vector<std::filesystem::path> torch_activity(const InstallLayout& layout) {
  // Both are needed: the cache grows while uv downloads and unpacks, the runtime while the files
  // are copied into it.
  return {layout.uv_cache, layout.runtime};
}

RunResult install_torch_direct(ToolRunner& runner, const InstallLayout& layout,
                               const std::filesystem::path& python, uint8_t start, uint8_t ceiling,
                               ProgressSink& sink, std::chrono::milliseconds period) {
  // `top` is left at its default, so ticks may reach the ceiling itself, unlike those of the
  // runtime step.
  TickProgress progress{.period = period,
                        .stage = std::string(kPackages),
                        .message = "Talvero richtet sich ein.",
                        .detail = "Talvero arbeitet weiter.",
                        .start = start,
                        .ceiling = ceiling,
                        .activity = torch_activity(layout)};
  return runner.run_uv_command("install torch",
                               uv_command(layout, install_torch_args(python, layout.torch_index)),
                               progress, sink);
}

bool verify_audio_stack(ToolRunner& runner, const std::filesystem::path& python) {
  // A non-zero exit and a timeout both become false; what happened can be read only in the setup
  // log.
  return runner
      .run_logged_command("verify audio stack", python_command(python, verify_audio_stack_args()),
                          runner.limits().audio_check)
      .ok();
}

RunResult repair_torch_stack(ToolRunner& runner, const InstallLayout& layout,
                             const std::filesystem::path& python,
                             const TorchRepairMilestones& milestones, ProgressSink& sink,
                             std::chrono::milliseconds period) {
  // A working pair ends the repair here, without an update or a uv run.
  if (verify_audio_stack(runner, python)) return Unit{};
  append_setup_log(layout.setup_log,
                   "torch/torchaudio import failed; forcing pinned reinstall from torch index");
  // This update comes before the ticks but has the higher number: by default 67 first, then 65 to
  // 66.
  sink.emit(progress_update(std::string(kPackages), std::string(kRepairMessage), milestones.reached,
                            "Talvero hat einen beschädigten Teil erkannt und ersetzt ihn jetzt. "
                            "Das kann einige Minuten dauern."));
  TickProgress progress{.period = period,
                        .stage = std::string(kPackages),
                        .message = std::string(kRepairMessage),
                        .detail = "Talvero ersetzt den beschädigten Teil und prüft ihn danach.",
                        .start = milestones.start,
                        .ceiling = milestones.ceiling,
                        .activity = torch_activity(layout)};
  auto reinstalled = runner.run_uv_command(
      "repair torch stack", uv_command(layout, repair_torch_args(python, layout.torch_index)),
      progress, sink);
  // The runner's text already names the step and the log, so it goes on unwrapped.
  if (!reinstalled) return reinstalled;
  // Exit code 0 from uv means that the packages were installed, not that they import.
  if (!verify_audio_stack(runner, python)) {
    return err(std::string(
        "Die Einrichtung konnte einen beschädigten Teil nicht ersetzen. Bitte versuche es "
        "erneut."));
  }
  // Written only after the second check, so this entry in the log stands for a pair that passed.
  append_setup_log(layout.setup_log, "torch/torchaudio repaired and verified");
  return Unit{};
}

}  // namespace talvero::bootwell
