// Cue sounds: the start cue when a recording starts, the stop cue when the hotkey is released,
// and the settings page's sound test (both cues, 360 ms apart).
//
// Without a chosen output device a cue goes to the system's sound player, which plays the WAV
// bytes on the default output and returns at once. With one, a thread "talvero-chime" decodes
// the cue, converts it to the device's default output configuration and plays it through the
// audio library, waiting for the end of the sound (or its length plus 750 ms) under one
// process-wide chime lock, so cues on a chosen device never overlap; any failure before the
// sound plays falls back to the system player with the line "[sound] selected output failed
// ({}); falling back to system default". Nothing here reports a failure to its caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/command_result.h"
#include "talvero/platform/audio.h"

namespace talvero::engine {

enum class Cue { kStart = 0, kStop = 1 };

// The embedded WAV file of a cue (48 kHz stereo 16-bit PCM).
std::span<const std::uint8_t> cue_wav(Cue cue);

struct DecodedSound {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved
};

// 32-bit float as is, 16-bit PCM as x / 32767; any other format is the error "unsupported wav
// format: {}".
Result<DecodedSound, std::string> decode_cue_wav(std::span<const std::uint8_t> bytes);

// Resamples (linear) and maps channels to the device: a mono sound on every channel, several
// channels averaged for a mono device, else channel min(j, channels - 1); clamped to [-1, 1].
std::vector<float> convert_sound_for_device(const DecodedSound& sound, std::uint16_t channels,
                                            std::uint32_t sample_rate);

// The prepared samples of one output stream and how far they have been played.
struct CueOutput {
  std::vector<float> samples;
  std::size_t position = 0;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// The output data callback: the next samples in the stream's format, silence past the end
// (which also sets `finished`).
void fill_cue_output(const platform::OutputBuffer& buffer, CueOutput& output);

// Plays a WAV file on the system's default output and returns at once (PlaySound from memory).
class SystemSoundPlayer {
 public:
  virtual ~SystemSoundPlayer() = default;
  virtual void play_async(std::span<const std::uint8_t> wav) = 0;
};

class CuePlayer {
 public:
  // Everything must outlive the player and the threads it starts.
  CuePlayer(platform::AudioHost& host, Clock& clock, SystemSoundPlayer& system_player);
  ~CuePlayer();

  // Reads the settings afresh and plays the cue on `sound_output_label` unless
  // `sound_enabled` is false (absent counts as on).
  void play_cue_if_enabled(Cue cue);
  // Returns at once: a non-blank label starts "talvero-chime", else the system player plays.
  void play_cue(Cue cue, const std::optional<std::string>& output_label);
  // The body of "talvero-chime".
  void play_cue_on_device(const std::string& label, std::span<const std::uint8_t> wav);
  // The start cue, 360 ms, the stop cue.
  void play_sound_test(const std::optional<std::string>& output_label);

  // Command sound_test {outputLabel}: starts "talvero-sound-test" and answers null at once,
  // whatever `sound_enabled` says.
  CommandResult sound_test(const std::optional<std::string>& output_label);

  // Blocks until no thread of this player runs (tests).
  void wait_idle();

 private:
  Status<std::string> play_on_device(const std::string& label, std::span<const std::uint8_t> wav);
  // Starts a counted, detached thread; false when it cannot be started.
  bool spawn(std::string name, std::function<void()> fn);

  platform::AudioHost& host_;
  Clock& clock_;
  SystemSoundPlayer& system_player_;
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};

// The system sound player on an audio host: plays a copy of the bytes on the default output
// device on a thread "talvero-playsound", as the cue player plays on a chosen one but without
// the chime lock; failures are silent.
class HostSoundPlayer : public SystemSoundPlayer {
 public:
  HostSoundPlayer(platform::AudioHost& host, Clock& clock);
  void play_async(std::span<const std::uint8_t> wav) override;

 private:
  platform::AudioHost& host_;
  Clock& clock_;
};

// Plays a decoded sound on one device in its default output configuration and waits for its
// end (or its length plus 750 ms, checked every 20 ms), then closes the stream. Errors before
// the sound plays are returned with the library's text.
Status<std::string> play_sound_on_device(platform::AudioDevice& device, const DecodedSound& sound,
                                         Clock& clock);

}  // namespace talvero::engine
