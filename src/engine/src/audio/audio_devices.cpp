/*
 * Lists audio devices by name as a JSON array of objects with one label each. Both commands pass
 * the host's result through one helper, which logs a failed listing and answers with an empty
 * array, so a caller gets the same reply for a failure as for no devices.
 */
#include "talvero/engine/audio/audio_devices.h"

#include <algorithm>

#include "stderr_log.h"
#include "talvero/common/text.h"

namespace talvero::engine {
namespace {

CommandResult device_list(Result<platform::AudioDevices, platform::AudioBackendError> devices,
                          const char* direction) {
  if (!devices) {
    log_stderr(std::string("[audio] ") + direction +
               " device list failed: " + devices.error().message);
    return Json::array();
  }
  return device_labels_to_json(list_device_labels(*devices));
}

}  // namespace

std::vector<std::string> list_device_labels(const platform::AudioDevices& devices) {
  std::vector<std::string> labels;
  for (const auto& device : devices) {
    auto name = device->name();
    if (!name) continue;
    const std::string label(text::trim(*name));
    if (label.empty()) continue;
    // Only ASCII case is ignored, and the spelling met first stays: "USB Mic" followed by "usb
    // mic" leaves "USB Mic".
    if (std::any_of(labels.begin(), labels.end(), [&](const std::string& kept) {
          return text::equals_ignore_ascii_case(kept, label);
        })) {
      continue;
    }
    labels.push_back(label);
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  // std::move only casts here; the string is taken inside emplace_back, after the key was built
  // from it.
  for (auto& l : labels) keyed.emplace_back(text::to_lower(l), std::move(l));
  // Labels with equal keys keep the order of listing.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  labels.clear();
  for (auto& k : keyed) labels.push_back(std::move(k.second));
  return labels;
}

Json device_labels_to_json(const std::vector<std::string>& labels) {
  Json list = Json::array();
  for (const std::string& label : labels) list.push_back(Json{{"label", label}});
  return list;
}

CommandResult audio_input_devices(platform::AudioHost& host) {
  return device_list(host.input_devices(), "input");
}

CommandResult audio_output_devices(platform::AudioHost& host) {
  return device_list(host.output_devices(), "output");
}

}  // namespace talvero::engine
