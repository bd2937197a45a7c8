/*
 * Runs the probes one after another and gathers their answers in one JSON object. A missing
 * optional becomes null, while the NVIDIA flag and the name list always have a value. The flag
 * comes from the adapter names and the graphics memory from nvidia-smi, so the two can disagree.
 */
#include "talvero/setup/probe/system_profile.h"

namespace talvero::setup::probe {

namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json system_profile(const ProbeHost& host, const FreeDiskGbFn& free_disk) {
  const auto names = gpu_names(display_adapters(host));
  std::optional<double> ram;
  if (auto bytes = total_ram_bytes(host)) ram = bytes_to_gb(*bytes);
  const auto cpu = cpu_name(host);
  const auto cores = logical_cores();
  const bool nvidia = has_nvidia_name(names);
  const auto disk = free_disk();
  std::optional<double> vram;
  // nvidia-smi answers in MiB, so 24576 becomes 24.0.
  if (auto mib = nvidia_smi_largest_memory_mib(host)) vram = round_one_decimal(*mib / 1024.0);

  Json profile = Json::object();
  profile["totalRamGb"] = or_null(ram);
  profile["cpuName"] = or_null(cpu);
  profile["cpuLogicalCores"] = or_null(cores);
  profile["hasNvidiaGpu"] = nvidia;
  profile["dedicatedVramGb"] = or_null(vram);
  profile["gpuNames"] = names;
  profile["freeDiskGb"] = or_null(disk);
  return profile;
}

}  // namespace talvero::setup::probe
