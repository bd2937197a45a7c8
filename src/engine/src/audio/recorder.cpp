/*
 * Records a microphone as 16 kHz mono float samples. A start finds the device by label, picks a
 * stream format and opens the stream, whose callback downmixes and resamples each chunk, reports
 * its level through the throttle and appends it to a shared buffer that the caller copies or
 * takes. Separate mutexes guard the stream, the samples and the level callback. Integer 16-bit
 * input is converted to float before it reaches the chunk code, and the device lookup and stream
 * opening also serve the microphone monitor.
 */
#include "talvero/engine/audio/recorder.h"

#include <fmt/format.h>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/audio/sample_convert.h"

namespace talvero::engine {

using platform::AudioDevice;
using platform::SampleFormat;
using platform::SupportedStreamConfig;

MicRecorder::MicRecorder(platform::AudioHost& host, Clock& clock, bool use_default_config)
    : host_(host),
      samples_(std::make_shared<SampleBuffer>()),
      level_(std::make_shared<LevelThrottle>(clock)),
      use_default_config_(use_default_config) {}

MicRecorder::~MicRecorder() { stop(); }

Status<AudioError> MicRecorder::start(const std::optional<std::string>& mic_label) {
  // The old stream goes before the buffer is cleared, or its last chunks could land in the new
  // recording.
  stop();
  {
    std::lock_guard lock(samples_->mu);
    samples_->samples.clear();
  }
  level_->reset();

  auto device = find_input_device(host_, mic_label);
  if (!device) return err(device.error());
  if (auto name = (*device)->name()) log_stderr("[audio] using input device: " + *name);

  auto config =
      use_default_config_ ? default_input_config(**device) : choose_16k_input_config(**device);
  if (!config) return err(config.error());

  std::shared_ptr<const LevelCallback> callback;
  {
    // The pointer is copied once per start, so the running stream keeps this callback even if a
    // new one is set meanwhile.
    std::lock_guard lock(callback_mu_);
    callback = level_callback_;
  }
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;
  // The lambda shares ownership of the buffer and the throttle and does not capture this, so it
  // does not depend on the recorder's lifetime.
  auto stream = start_float_input_stream(
      host_, **device, *config,
      [samples = samples_, level = level_, callback, channels, rate](std::span<const float> chunk) {
        process_input_chunk(chunk, channels, rate, *samples, *level, callback.get());
      },
      "stream error");
  if (!stream) return err(stream.error());

  std::lock_guard lock(stream_mu_);
  stream_.reset();
  stream_ = std::move(stream).value();
  return Unit{};
}

void MicRecorder::stop() {
  std::lock_guard lock(stream_mu_);
  if (!stream_) return;
  (void)stream_->pause();
  stream_.reset();
}

// Moves the samples out and leaves an empty buffer, so a second take returns nothing unless more
// chunks have arrived in between.
std::vector<float> MicRecorder::take_samples() {
  std::lock_guard lock(samples_->mu);
  return std::exchange(samples_->samples, {});
}

std::vector<float> MicRecorder::snapshot() {
  std::lock_guard lock(samples_->mu);
  return samples_->samples;
}

void MicRecorder::set_level_callback(LevelCallback callback) {
  auto shared = std::make_shared<const LevelCallback>(std::move(callback));
  std::lock_guard lock(callback_mu_);
  level_callback_ = std::move(shared);
}

// False only for whisper, whatever its case and surrounding blanks; a recorder built with false
// looks for a 16 kHz range first.
bool uses_default_input_config(std::string_view engine) {
  return text::ascii_lower(text::trim(engine)) != "whisper";
}

// A failed device list is treated like an unmatched label: the hint is logged and the host default
// is used. A label of blanks counts as none and logs nothing.
Result<std::shared_ptr<AudioDevice>, AudioError> find_input_device(
    platform::AudioHost& host, const std::optional<std::string>& label) {
  const std::string_view wanted = label ? text::trim(*label) : std::string_view();
  if (!wanted.empty()) {
    if (auto devices = host.input_devices()) {
      if (auto device = match_device_label(*devices, wanted)) return device;
    }
    log_stderr(
        fmt::format("[audio] mic hint {} not matched — using host default", text::debug_quoted(wanted)));
  }
  auto device = host.default_input_device();
  if (!device) return err(AudioError::no_default_input());
  return device;
}

std::shared_ptr<AudioDevice> match_device_label(const platform::AudioDevices& devices,
                                                std::string_view label) {
  // A leading index is cut off, so "[2] USB Mikrofon" looks for "USB Mikrofon".
  if (auto bracket = label.find(']'); bracket != std::string_view::npos) {
    label = label.substr(bracket + 1);
  }
  const std::string_view wanted = text::trim(label);
  const std::string lower = text::to_lower(wanted);
  std::shared_ptr<AudioDevice> candidate;
  for (const auto& device : devices) {
    auto name = device->name();
    if (!name) continue;
    if (text::equals_ignore_ascii_case(*name, wanted)) return device;
    // The first device that contains the label is only remembered, since a later one may still
    // match exactly: with "Webcam Mikrofon" before "Mikro", the label "mikro" picks the second.
    if (!candidate && text::to_lower(*name).find(lower) != std::string::npos) candidate = device;
  }
  return candidate;
}

Result<SupportedStreamConfig, AudioError> default_input_config(AudioDevice& device) {
  auto config = device.default_input_config();
  if (!config) return err(AudioError::no_supported_config(config.error().message));
  return *config;
}

Result<SupportedStreamConfig, AudioError> choose_16k_input_config(AudioDevice& device) {
  auto ranges = device.supported_input_configs();
  if (!ranges) return err(AudioError::no_supported_config(ranges.error().message));
  const platform::SupportedConfigRange* best = nullptr;
  int best_score = 0;
  for (const auto& range : *ranges) {
    if (range.min_sample_rate > kRecordingRate || range.max_sample_rate < kRecordingRate) continue;
    int score = range.format == SampleFormat::kF32   ? 0
                : range.format == SampleFormat::kI16 ? 10
                : range.format == SampleFormat::kU16 ? 20
                                                     : 30;
    // The lowest score wins. Mono scores at most 30 and multi-channel at least 102, so a mono
    // range beats any other; among the rest, 4-channel float (104) still beats stereo signed
    // 16-bit (112).
    if (range.channels > 1) score += 100 + range.channels;
    if (!best || score < best_score) {
      best = &range;
      best_score = score;
    }
  }
  if (!best) return default_input_config(device);
  return SupportedStreamConfig{best->channels, kRecordingRate, best->format};
}

void process_input_chunk(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate,
                         SampleBuffer& out, LevelThrottle& level, const LevelCallback* callback) {
  std::vector<float> chunk = resample_chunk_to_16k(downmix_to_mono(samples, channels), rate);
  // The callback is called before the buffer is locked, so it may take a snapshot; that snapshot
  // does not yet hold this chunk.
  if (callback && *callback) {
    const Level l = measure_level(chunk);
    level.feed(l.peak, l.rms, *callback);
  }
  std::lock_guard lock(out.mu);
  out.samples.insert(out.samples.end(), chunk.begin(), chunk.end());
}

void log_stream_error(std::string_view context, const platform::AudioBackendError& error) {
  log_stderr(fmt::format("[audio] {}: {}", context, error.message));
}

Result<std::unique_ptr<platform::AudioStream>, AudioError> start_float_input_stream(
    platform::AudioHost& host, AudioDevice& device, const SupportedStreamConfig& config,
    std::function<void(std::span<const float>)> on_chunk, std::string error_context) {
  platform::InputCallback data;
  switch (config.format) {
    case SampleFormat::kF32:
      data = [on_chunk](const platform::InputBuffer& b) { on_chunk(b.as<float>()); };
      break;
    case SampleFormat::kI16:
    case SampleFormat::kU16:
      // The scratch vector is reused from chunk to chunk, so the span is valid only during the
      // on_chunk call.
      data = [on_chunk,
              scratch = std::make_shared<std::vector<float>>()](const platform::InputBuffer& b) {
        convert_to_f32(b, *scratch);
        on_chunk(*scratch);
      };
      break;
    default:
      return err(AudioError::no_supported_config(fmt::format(
          "unsupported sample format {}", platform::sample_format_name(config.format))));
  }
  auto stream = device.open_input_stream(
      config.config(), config.format, std::move(data),
      [context = std::move(error_context)](const platform::AudioBackendError& e) {
        log_stream_error(context, e);
      });
  if (!stream) return err(AudioError::backend(host.backend_name(), stream.error().message));
  // On failure the opened stream is still owned here and is destroyed by the return.
  if (auto played = (*stream)->play(); !played) {
    return err(AudioError::backend(host.backend_name(), played.error().message));
  }
  return std::move(stream).value();
}

}  // namespace talvero::engine
