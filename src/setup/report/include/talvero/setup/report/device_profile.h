// The machine description that an explicit resend of an install report carries. The report's
// keys are fixed, so the system's name and release go under the "windows…" keys:
//   windowsVersion  PRETTY_NAME of os-release      windowsRelease  VERSION_ID
//   windowsEdition  ID                             windowsBuild    the kernel release
// and the rest comes from the hardware probes. Nothing fails: a probe that does not work
// leaves its key empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "talvero/bootwell/report/install_report.h"
#include "talvero/setup/probe/hardware.h"

namespace talvero::setup {

// The machine name of uname() as the report spells it: "x86_64", "arm64", "x86" or "unknown".
std::string report_architecture(std::string_view machine);

// The value of `key` in os-release text (shell-style quoting undone); none when the key is
// missing or its value empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// os-release is read under `host.root` (etc/os-release, else usr/lib/os-release); the kernel
// and the processor count are the running system's; the free disk is measured where the
// packages go. The graphics memory is the largest driver figure, else nvidia-smi's.
bootwell::DeviceProfile fill_device_profile(const probe::ProbeHost& host = {});

}  // namespace talvero::setup
