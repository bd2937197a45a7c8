// The front end's PC check: `system_profile`, the machine's memory, processor, display adapters,
// NVIDIA graphics memory and free disk space as one object. It never fails: a probe that does
// not work gives null, false or a shorter list. It may wait for nvidia-smi up to the host's
// limit, so callers run it off the event-loop thread.
#pragma once

#include "talvero/common/json.h"
#include "talvero/setup/probe/hardware.h"

namespace talvero::setup::probe {

// {totalRamGb, cpuName, cpuLogicalCores, hasNvidiaGpu, dedicatedVramGb, gpuNames, freeDiskGb}
// in this order; the sizes in GiB to one decimal.
Json system_profile(const ProbeHost& host = {}, const FreeDiskGbFn& free_disk = free_disk_gb);

}  // namespace talvero::setup::probe
