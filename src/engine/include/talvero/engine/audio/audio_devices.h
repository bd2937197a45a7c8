// The device lists of the settings page: the labels (trimmed names) of the input or output
// devices, without blank or unreadable names, de-duplicated ignoring ASCII case (the first
// kept), sorted stably by their lower-case forms. A library failure is printed and gives [].
#pragma once

#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/engine/command_result.h"
#include "talvero/platform/audio.h"

namespace talvero::engine {

std::vector<std::string> list_device_labels(const platform::AudioDevices& devices);

// [{"label": ...}, ...]
Json device_labels_to_json(const std::vector<std::string>& labels);

// Commands audio_input_devices and audio_output_devices; they never fail.
CommandResult audio_input_devices(platform::AudioHost& host);
CommandResult audio_output_devices(platform::AudioHost& host);

}  // namespace talvero::engine
