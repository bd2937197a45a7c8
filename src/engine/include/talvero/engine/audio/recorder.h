// The microphone recorder: `Recorder` and its one implementation `MicRecorder`, which turns
// the chosen input device into a list of 16 kHz mono float samples, plus the device lookup by
// label that the microphone test and the cue sounds share.
//
// `start` opens and starts a stream on the device that the label names (else the default
// input device). With the default configuration choice it records in the device's default
// input configuration; without it (the "whisper" engine) it looks for a 16000 Hz range,
// preferring float over 16-bit formats and mono over more channels. Every chunk is converted
// to float, down-mixed and resampled to 16 kHz on its own, measured for the level callback
// (through a LevelThrottle) and appended to the recording. Errors of a running stream are only
// printed ("[audio] stream error: {}"); the recording goes on with what still arrives.
//
// `start`, `stop` and `take_samples` run on the runtime thread, `snapshot` on the streaming
// watcher's; the data callback runs on the audio library's thread and holds the sample lock
// only for the append.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/audio/audio_error.h"
#include "talvero/engine/audio/level_throttle.h"
#include "talvero/platform/audio.h"

namespace talvero::engine {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Stops any running capture, empties the recording, resets the level throttle and starts a
  // stream on the chosen device. On failure no stream is left and the recording is empty.
  virtual Status<AudioError> start(const std::optional<std::string>& mic_label) = 0;
  // Closes the running stream, if any; the samples stay.
  virtual void stop() = 0;
  // Moves the recording out, leaving it empty.
  virtual std::vector<float> take_samples() = 0;
  // A copy of the recording.
  virtual std::vector<float> snapshot() = 0;
  // Takes effect at the next start.
  virtual void set_level_callback(LevelCallback callback) = 0;
};

// The recording: 16000 samples per second, mono, not clamped.
struct SampleBuffer {
  std::mutex mu;
  std::vector<float> samples;
};

class MicRecorder : public Recorder {
 public:
  // `host` and `clock` must outlive the recorder.
  MicRecorder(platform::AudioHost& host, Clock& clock, bool use_default_config);
  ~MicRecorder() override;

  Status<AudioError> start(const std::optional<std::string>& mic_label) override;
  void stop() override;
  std::vector<float> take_samples() override;
  std::vector<float> snapshot() override;
  void set_level_callback(LevelCallback callback) override;

 private:
  platform::AudioHost& host_;
  std::shared_ptr<SampleBuffer> samples_;
  std::shared_ptr<LevelThrottle> level_;
  std::mutex stream_mu_;
  std::unique_ptr<platform::AudioStream> stream_;
  std::mutex callback_mu_;
  std::shared_ptr<const LevelCallback> level_callback_;
  const bool use_default_config_;
};

// True unless the engine name, trimmed and ASCII lower-cased, is "whisper".
bool uses_default_input_config(std::string_view engine);

// The device the label names; else, with the "[audio] mic hint {} not matched — using host
// default" line for a non-blank label, the default input device; none is NoDefaultInput.
Result<std::shared_ptr<platform::AudioDevice>, AudioError> find_input_device(
    platform::AudioHost& host, const std::optional<std::string>& label);

// The device whose name equals the label (without a "[...]" prefix, trimmed) ignoring ASCII
// case, else the first whose lower-cased name contains it; null when none.
std::shared_ptr<platform::AudioDevice> match_device_label(const platform::AudioDevices& devices,
                                                          std::string_view label);

// The device's default input configuration; NoSupportedConfig with the library's text.
Result<platform::SupportedStreamConfig, AudioError> default_input_config(
    platform::AudioDevice& device);

// The "whisper" choice: the best-scoring range holding 16000 Hz, else the default.
Result<platform::SupportedStreamConfig, AudioError> choose_16k_input_config(
    platform::AudioDevice& device);

// The data callback body: down-mix, resample to 16 kHz, feed the throttle (when there is a
// callback), append.
void process_input_chunk(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate,
                         SampleBuffer& out, LevelThrottle& level, const LevelCallback* callback);

// The error callback of every input stream: prints "[audio] {context}: {error}".
void log_stream_error(std::string_view context, const platform::AudioBackendError& error);

// Opens and starts an input stream whose chunks reach `on_chunk` as floats (F32 as is, I16
// and U16 converted into a scratch list of the stream's); other formats fail with
// NoSupportedConfig "unsupported sample format {}", open and start failures with Backend.
Result<std::unique_ptr<platform::AudioStream>, AudioError> start_float_input_stream(
    platform::AudioHost& host, platform::AudioDevice& device,
    const platform::SupportedStreamConfig& config,
    std::function<void(std::span<const float>)> on_chunk, std::string error_context);

}  // namespace talvero::engine
