// The sound server's own devices, asked through libpulse (which PipeWire desktops serve as
// well): its sources without the monitors of its sinks, or its sinks, in the server's order.
// Each query is one short connection of its own, never starting a server; a server that has not
// answered within two seconds counts as unreachable. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform {

struct PulseDeviceInfo {
  std::string name;         // the server's name of the device, which streams connect to
  std::string description;  // the name people see
  std::uint8_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Fail with libpulse's text when no server is reachable.
Result<std::vector<PulseDeviceInfo>, std::string> list_pulse_sources();
Result<std::vector<PulseDeviceInfo>, std::string> list_pulse_sinks();

// The source to record from when none is chosen: the server's default source, or, when that is
// a monitor (the server falls back to one when its last microphone goes), the first source that
// is none; nothing when every source is a monitor. Fails as the lists do.
Result<std::optional<PulseDeviceInfo>, std::string> default_pulse_source();

}  // namespace talvero::platform
