/*
 * Prepares the folder above the runtime and lets uv build the virtual environment there while
 * ticks go to the sink; each step has its own error prefix, so the text shows whether uv was
 * reached.
 */
#include "talvero/bootwell/tools/runtime.h"

#include <fmt/format.h>

#include <system_error>

#include "talvero/bootwell/tools/tool_commands.h"

namespace talvero::bootwell {

namespace {
constexpr uint64_t kRuntimeGrowthBytes = 75000000;
}  // namespace

RunResult create_runtime_venv(ToolRunner& runner, const InstallLayout& layout, uint8_t start,
                              uint8_t ceiling, ProgressSink& sink,
                              std::chrono::milliseconds period) {
  // With the error_code overload a failure comes back as text instead of an exception, and a
  // folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(layout.runtime.parent_path(), ec);
  if (ec) {
    return err(
        fmt::format("Installationsordner konnte nicht vorbereitet werden: {}", ec.message()));
  }
  // Ticks stop one below the ceiling: from 1 to 2 they report 1.
  TickProgress progress{
      .period = period,
      .stage = "runtime",
      .message = "Dateien werden vorbereitet.",
      .detail = "Talvero richtet die lokale Basis weiter ein.",
      .start = start,
      .ceiling = ceiling,
      .top = TickTop::kBelowCeiling,
      .growth = GrowthWatch{{layout.managed_python, layout.runtime}, kRuntimeGrowthBytes},
  };
  auto result = runner.run_uv_command(
      "create runtime", uv_command(layout, create_runtime_args(layout.runtime)), progress, sink);
  if (!result) return err(fmt::format("Basis konnte nicht vorbereitet werden: {}", result.error()));
  return Unit{};
}

}  // namespace talvero::bootwell
