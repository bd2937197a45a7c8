/*
 * Runs a microphone only to show its level in the UI, keeping no audio. A start closes any held
 * stream, opens a new one and stores it; from then on the stream's callback mixes each chunk to
 * mono, measures it and feeds the throttle, which emits the peak. One mutex guards the held
 * stream.
 */
#include "talvero/engine/audio/mic_monitor.h"

#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/audio/sample_convert.h"

namespace talvero::engine {

void MicMonitor::store(std::unique_ptr<platform::AudioStream> stream) {
  std::lock_guard lock(mu_);
  stream_.reset();
  stream_ = std::move(stream);
}

void MicMonitor::take_and_close() {
  std::lock_guard lock(mu_);
  if (!stream_) return;
  (void)stream_->pause();
  stream_.reset();
}

bool MicMonitor::running() {
  std::lock_guard lock(mu_);
  return stream_ != nullptr;
}

CommandResult mic_monitor_start(MicMonitor& monitor, const MicMonitorEnv& env,
                                const std::optional<std::string>& mic_label) {
  // Closed before the device lookup, so a start that fails leaves no stream running.
  monitor.take_and_close();
  auto device = find_input_device(env.host, mic_label);
  if (!device) return err(Json(device.error().text()));
  auto config = default_input_config(**device);
  if (!config) return err(Json(config.error().text()));
  auto level = std::make_shared<LevelThrottle>(env.clock);
  // Holds the UiEvents by reference, so they must outlive the stream; the RMS is dropped.
  LevelCallback emit = [&events = env.events](float peak, float) { emit_mic_level(events, peak); };
  const std::uint16_t channels = config->channels;
  auto stream = start_float_input_stream(
      env.host, **device, *config,
      [level, emit, channels](std::span<const float> chunk) {
        process_monitor_chunk(chunk, channels, *level, emit);
      },
      "monitor stream error");
  if (!stream) return err(Json(stream.error().text()));
  monitor.store(std::move(stream).value());
  return Json(nullptr);
}

CommandResult mic_monitor_stop(MicMonitor& monitor) {
  monitor.take_and_close();
  return Json(nullptr);
}

// The level is measured at the device's own rate, with no resampling.
void process_monitor_chunk(std::span<const float> samples, std::uint16_t channels,
                           LevelThrottle& level, const LevelCallback& callback) {
  const Level l = measure_level(downmix_to_mono(samples, channels));
  level.feed(l.peak, l.rms, callback);
}

void emit_mic_level(UiEvents& events, float peak) { events.emit("mic:level", float_to_json(peak)); }

}  // namespace talvero::engine
