// FakeAudioHost: an in-memory AudioHost for tests.
//
// FakeMicrophone is a virtual input device that plays a signal (generated samples or a WAV
// file) at the signal's rate, channel count and sample format, in buffers of a chosen size.
// Nothing runs by itself: `pump` delivers buffers to the running streams on the caller's thread
// and, given a clock, lets the clock's time pass by each buffer's length first. Errors can be
// injected into every call and into a running stream (the device vanishes after N buffers).
//
// FakeSpeaker is a virtual output device that records the samples its streams hand it. Its
// streams are asked for buffers by `pull`, or at once when they start (`set_pull_on_play`).
//
// Every call is thread-safe; a stream's callbacks run only inside pump or pull (or play).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/platform/audio.h"

namespace talvero::platform {

// Interleaved samples in one format, stored as the stream delivers them.
struct FakeSignal {
  SampleFormat format = SampleFormat::kF32;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  std::vector<std::uint8_t> bytes;

  std::size_t frames() const;
  static FakeSignal f32(std::uint32_t rate, std::uint16_t channels, std::span<const float> s);
  static FakeSignal i16(std::uint32_t rate, std::uint16_t channels, std::span<const int16_t> s);
  static FakeSignal u16(std::uint32_t rate, std::uint16_t channels, std::span<const uint16_t> s);
  // A 16-bit PCM or 32-bit float WAV file.
  static Result<FakeSignal, std::string> wav_file(const std::filesystem::path& path);
};

// Faults a fake device can be given, each the text its call fails with; set them before the
// device is in use.
struct FakeDeviceFaults {
  std::optional<std::string> name;
  std::optional<std::string> supported_configs;
  std::optional<std::string> default_config;
  std::optional<std::string> open;
  std::optional<std::string> play;
};

// A device of one direction: every call of the other direction fails with "fake: not an input
// device" or "fake: not an output device".
class FakeOneWayDevice : public AudioDevice {
 public:
  Result<std::vector<SupportedConfigRange>, AudioBackendError> supported_input_configs() override;
  Result<SupportedStreamConfig, AudioBackendError> default_input_config() override;
  Result<SupportedStreamConfig, AudioBackendError> default_output_config() override;
  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data,
      StreamErrorCallback error) override;
  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_output_stream(
      const StreamConfig& config, SampleFormat format, OutputCallback data,
      StreamErrorCallback error) override;
};

class FakeMicrophone : public FakeOneWayDevice {
 public:
  explicit FakeMicrophone(std::string name);

  // The signal; its rate, channels and format become the default input configuration and the
  // only configuration a stream may be opened with. Without a signal, streams get silence in
  // whatever configuration they ask for.
  void set_signal(FakeSignal signal);
  void set_default_config(SupportedStreamConfig config);
  void set_supported_configs(std::vector<SupportedConfigRange> ranges);
  void set_buffer_frames(std::size_t frames);
  FakeDeviceFaults& faults();
  // After `buffers` more buffers the device vanishes: each running stream's error callback gets
  // `text` once and no more buffers come.
  void vanish_after(std::size_t buffers, std::string text);

  // Delivers up to `max_buffers` buffers to every playing stream; returns how many were
  // delivered (0 at the end of the signal). With a clock, sleeps each buffer's length on it
  // before the buffer.
  std::size_t pump(std::size_t max_buffers = SIZE_MAX, Clock* clock = nullptr);
  // Starts the signal again from its beginning.
  void rewind();

  int streams_opened() const;
  int streams_alive() const;
  std::optional<SupportedStreamConfig> last_opened() const;

  Result<std::string, AudioBackendError> name() override;
  Result<std::vector<SupportedConfigRange>, AudioBackendError> supported_input_configs() override;
  Result<SupportedStreamConfig, AudioBackendError> default_input_config() override;
  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data,
      StreamErrorCallback error) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

class FakeSpeaker : public FakeOneWayDevice {
 public:
  FakeSpeaker(std::string name, SupportedStreamConfig default_config);

  void set_buffer_frames(std::size_t frames);
  // How many buffers a stream is asked for inside its play().
  void set_pull_on_play(std::size_t buffers);
  FakeDeviceFaults& faults();

  // Asks every playing stream for `buffers` buffers; returns how many were filled.
  std::size_t pull(std::size_t buffers);

  // Everything the streams filled, in order, converted to float (I16 x / 32767,
  // U16 x / 65535 * 2 - 1).
  std::vector<float> received() const;
  int streams_opened() const;
  int streams_alive() const;
  std::optional<SupportedStreamConfig> last_opened() const;

  Result<std::string, AudioBackendError> name() override;
  Result<SupportedStreamConfig, AudioBackendError> default_output_config() override;
  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_output_stream(
      const StreamConfig& config, SampleFormat format, OutputCallback data,
      StreamErrorCallback error) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

class FakeAudioHost : public AudioHost {
 public:
  // Adds a device at the end of its direction's list. The first of each direction becomes the
  // default unless one is set.
  std::shared_ptr<FakeMicrophone> add_microphone(std::string name);
  std::shared_ptr<FakeSpeaker> add_speaker(std::string name, SupportedStreamConfig config);
  // A device listed under inputs or outputs that is no FakeMicrophone or FakeSpeaker.
  void add_input(std::shared_ptr<AudioDevice> device);
  void add_output(std::shared_ptr<AudioDevice> device);
  void set_default_input(std::shared_ptr<AudioDevice> device);  // null: none
  void set_default_output(std::shared_ptr<AudioDevice> device);
  void fail_input_list(std::string text);
  void fail_output_list(std::string text);

  std::string_view backend_name() const override { return "fake"; }
  Result<AudioDevices, AudioBackendError> input_devices() override;
  Result<AudioDevices, AudioBackendError> output_devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;

 private:
  std::mutex mu_;
  AudioDevices inputs_, outputs_;
  std::optional<std::shared_ptr<AudioDevice>> default_input_, default_output_;
  std::optional<std::string> input_list_error_, output_list_error_;
};

}  // namespace talvero::platform
