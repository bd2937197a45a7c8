// For tests: a private PulseAudio server with named microphones and speakers. It runs in a
// temporary folder of its own; for the server's life the process's environment points libpulse
// and ALSA's pulse plugin at it. Each microphone is a pipe source (16 kHz mono, 16-bit) fed by a
// thread of the fixture, 20 ms at a time paced in real time, with the samples of its feed; each
// speaker is a null sink. Every device carries its description. The first microphone is the
// server's default source, the first speaker its default sink.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "talvero/common/testing.h"

namespace talvero::testing {

// The next sample of a microphone, asked in order on its feeding thread.
using SampleFeed = std::function<std::int16_t()>;

struct TestMicrophone {
  std::string name;
  std::string description;
  SampleFeed feed;
};

struct TestSpeaker {
  std::string name;
  std::string description;
  std::uint8_t channels = 2;
  std::uint32_t sample_rate = 48000;
};

class PulseTestServer {
 public:
  PulseTestServer(std::vector<TestMicrophone> microphones, std::vector<TestSpeaker> speakers);
  ~PulseTestServer();
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // False when pulseaudio or pactl is not installed (the test should skip).
  static bool installed();
  // Whether the server came up with every device.
  bool ready() const { return ready_; }
  // The server's log, for failure messages.
  std::string log() const;

  // pactl with these arguments (test constants, no quoting): its output, or none on failure.
  std::optional<std::string> pactl(const std::string& arguments) const;
  // The speakers that streams of this or any other client play to now, by name.
  std::vector<std::string> speakers_playing() const;

 private:
  void feed(std::string fifo, SampleFeed feed);

  testutil::TempDir dir_;
  std::filesystem::path xdg_;
  testutil::ScopedEnv env_xdg_, env_home_, env_server_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> feeders_;
};

}  // namespace talvero::testing
