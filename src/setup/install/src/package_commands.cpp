/*
 * Answers the package choice commands: which package is active, what is installed, switching
 * between the two, and their download sizes. Words from the caller go through one parser, and
 * activation writes the choice only after the package has proved to be installed. Failures are
 * returned as JSON strings ready to show.
 */
#include "talvero/setup/install/package_commands.h"

#include <string>

#include "talvero/common/text.h"
#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"

namespace talvero::setup::install {

using store::PackageProfile;

std::uint64_t package_download_bytes(PackageProfile profile) {
  return profile == PackageProfile::kCpu ? kCpuDownloadBytes : kNvidiaGpuDownloadBytes;
}

// Trimming comes first, then ASCII lower case, so "  NVIDIA-GPU \n" is looked up as "nvidia-gpu".
// An unknown word gives nullopt.
std::optional<PackageProfile> parse_profile_word(std::string_view word) {
  return store::profile_from_name(text::ascii_lower(text::trim(word)));
}

store::CommandResult package_state_load() {
  Json active = nullptr;
  Json engine = nullptr;
  auto resolved = store::resolve_active_package();
  // No package configured is a normal answer with two nulls; any other failure to resolve one ends
  // the command with its text.
  if (resolved) {
    active = std::string(store::profile_name(*resolved));
    engine = std::string(store::engine_name(*resolved));
  } else if (resolved.error().kind != store::ActivePackageError::Kind::kNotConfigured) {
    return err(Json(resolved.error().text()));
  }
  const auto cpu = store::package_status(PackageProfile::kCpu);
  const auto nvidia = store::package_status(PackageProfile::kNvidiaGpu);
  Json state = Json::object();
  state["active"] = active;
  state["activeEngine"] = engine;
  state["cpuInstalled"] = cpu.installed;
  state["nvidiaGpuInstalled"] = nvidia.installed;
  state["cpuStatus"] = store::package_status_json(cpu);
  state["nvidiaGpuStatus"] = store::package_status_json(nvidia);
  return state;
}

store::CommandResult package_activate(std::string_view profile) {
  auto chosen = parse_profile_word(profile);
  if (!chosen) return err(Json("Unbekanntes Paket."));
  // Checked before the write, so a refusal leaves the stored choice as it was.
  if (!store::package_status(*chosen).installed) {
    return err(Json("Dieses Modell ist noch nicht fertig geladen."));
  }
  if (auto written = store::write_active_package(*chosen); !written) {
    return err(Json(written.error().text()));
  }
  return Json(nullptr);
}

store::CommandResult package_download_totals() {
  Json totals = Json::object();
  totals["cpuBytes"] = kCpuDownloadBytes;
  totals["nvidiaGpuBytes"] = kNvidiaGpuDownloadBytes;
  return totals;
}

}  // namespace talvero::setup::install
