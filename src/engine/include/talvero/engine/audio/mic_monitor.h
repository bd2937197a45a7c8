// The microphone test of the settings page: `MicMonitor` (managed state "monitor") holds at
// most one input stream on the chosen device, always in its default input configuration,
// whose level goes to the windows as "mic:level" (the bare peak, null when not finite) at most
// once per 50 ms. Independent of the recorder: its own stream and throttle, no samples kept.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "talvero/common/clock.h"
#include "talvero/engine/audio/level_throttle.h"
#include "talvero/engine/command_result.h"
#include "talvero/engine/ui_events.h"
#include "talvero/platform/audio.h"

namespace talvero::engine {

class MicMonitor {
 public:
  // Closes a stream that is there and keeps the new one.
  void store(std::unique_ptr<platform::AudioStream> stream);
  // take_monitor_stream: takes the stream out, pauses (ignoring failures) and closes it.
  void take_and_close();
  bool running();

 private:
  std::mutex mu_;
  std::unique_ptr<platform::AudioStream> stream_;
};

// What the microphone test runs on; everything must outlive the monitor's stream.
struct MicMonitorEnv {
  platform::AudioHost& host;
  Clock& clock;
  UiEvents& events;
};

// Command mic_monitor_start {micLabel}: null, or the AudioError text. A running test is
// stopped first, also when the new one fails.
CommandResult mic_monitor_start(MicMonitor& monitor, const MicMonitorEnv& env,
                                const std::optional<std::string>& mic_label);

// Command mic_monitor_stop: null.
CommandResult mic_monitor_stop(MicMonitor& monitor);

// The data callback body: level of the down-mixed chunk at the device's own rate.
void process_monitor_chunk(std::span<const float> samples, std::uint16_t channels,
                           LevelThrottle& level, const LevelCallback& callback);

// Sends "mic:level".
void emit_mic_level(UiEvents& events, float peak);

}  // namespace talvero::engine
