// AudioHost: the audio input/output library the engine records and plays through, shaped
// like a WASAPI-capable library: devices of each direction in the library's order with their
// names, a device's supported input configuration ranges and its default input and output
// configurations, and streams that call a data callback with interleaved samples (and an
// error callback with stream errors) on a thread of the library's own.
//
// Backends: PortAudio (portaudio_audio.h) and an in-memory fake for tests (fake_audio.h: a
// virtual microphone and a recording speaker). Every call may come from any thread; a stream's
// callbacks never run once its destructor has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform {

enum class SampleFormat { kI8, kI16, kI24, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// The library's short name of a format: "I8", "I16", ..., "U16", ..., "F32", "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample as it sits in a buffer (I24 packed in 3 bytes).
std::size_t sample_format_bytes(SampleFormat format);

// A failure in the library, in its own words.
struct AudioBackendError {
  std::string message;
};

// What a stream is opened with; the buffer size is always left to the backend.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// A configuration with its sample format, as the default configurations come.
struct SupportedStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::kF32;
  StreamConfig config() const { return {channels, sample_rate}; }
  friend bool operator==(const SupportedStreamConfig&, const SupportedStreamConfig&) = default;
};

// One supported input configuration range.
struct SupportedConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::kF32;
  friend bool operator==(const SupportedConfigRange&, const SupportedConfigRange&) = default;
};

// Interleaved samples of one callback in the stream's format; `samples` counts every channel.
struct InputBuffer {
  SampleFormat format = SampleFormat::kF32;
  const void* data = nullptr;
  std::size_t samples = 0;
  template <typename T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

struct OutputBuffer {
  SampleFormat format = SampleFormat::kF32;
  void* data = nullptr;
  std::size_t samples = 0;
  template <typename T>
  std::span<T> as() const {
    return {static_cast<T*>(data), samples};
  }
};

using InputCallback = std::function<void(const InputBuffer&)>;
// Must fill the whole buffer.
using OutputCallback = std::function<void(const OutputBuffer&)>;
using StreamErrorCallback = std::function<void(const AudioBackendError&)>;

// An open stream; destroying it closes it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status<AudioBackendError> play() = 0;
  virtual Status<AudioBackendError> pause() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string, AudioBackendError> name() = 0;
  virtual Result<std::vector<SupportedConfigRange>, AudioBackendError>
  supported_input_configs() = 0;
  virtual Result<SupportedStreamConfig, AudioBackendError> default_input_config() = 0;
  virtual Result<SupportedStreamConfig, AudioBackendError> default_output_config() = 0;
  virtual Result<std::unique_ptr<AudioStream>, AudioBackendError> open_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data,
      StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>, AudioBackendError> open_output_stream(
      const StreamConfig& config, SampleFormat format, OutputCallback data,
      StreamErrorCallback error) = 0;
};

using AudioDevices = std::vector<std::shared_ptr<AudioDevice>>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // A short name of the library, such as "portaudio", that error texts put in front.
  virtual std::string_view backend_name() const = 0;
  virtual Result<AudioDevices, AudioBackendError> input_devices() = 0;
  virtual Result<AudioDevices, AudioBackendError> output_devices() = 0;
  // Null when the system has none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
};

}  // namespace talvero::platform
