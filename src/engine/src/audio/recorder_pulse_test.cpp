// The recorder on the real audio stack: a private PulseAudio server whose pipe source plays a
// known 16 kHz signal, recorded through PortAudio and ALSA's default device; and the server's
// own devices, listed and chosen by their descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/engine/audio/audio_devices.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/audio/sample_convert.h"
#include "talvero/platform/leak_check_pause.h"
#include "talvero/platform/portaudio_audio.h"
#include "testing/pulse_test_server.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

// Sample k of the signal: k * 7919 mod 65536 runs through every 16-bit value once, so each
// sample tells where it sits; 0 comes only at k = 32768, past the signal's end.
std::int16_t signal_at(std::size_t k) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>((k * 7919) % 65536) - 32768);
}

constexpr std::size_t kSignalLength = 30400;  // 1.9 s

// Silence until `play`, then the signal once, then silence.
class PipeSignal {
 public:
  void play() { play_ = true; }
  talvero::testing::SampleFeed feed() {
    return [this, k = std::size_t{0}]() mutable -> std::int16_t {
      return play_ && k < kSignalLength ? signal_at(k++) : 0;
    };
  }

 private:
  std::atomic<bool> play_{false};
};

// PortAudio on the private server (its start-up allocations are not leaks of ours).
Result<std::unique_ptr<platform::AudioHost>, std::string> open_host() {
  platform::LeakCheckPause pause;
  return platform::open_portaudio_host();
}

// The private server and PortAudio on it; without pulseaudio the test is skipped.
class RecorderPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvero::testing::PulseTestServer::installed()) {
      GTEST_SKIP() << "pulseaudio is not installed";
    }
    server_.emplace(
        std::vector<talvero::testing::TestMicrophone>{{"pipemic", "Pipe Mikrofon", signal_.feed()}},
        std::vector<talvero::testing::TestSpeaker>{{"nullsink", "Null Ausgabe"}});
    ASSERT_TRUE(server_->ready()) << server_->log();
    auto host = open_host();
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
  }

  PipeSignal signal_;
  std::optional<talvero::testing::PulseTestServer> server_;
  std::unique_ptr<platform::AudioHost> host_;  // goes before the server
};

TEST_F(RecorderPulseTest, RecordsThePipeSourceSampleForSample) {
  // The "whisper" choice records at 16 kHz, so the server only converts 16-bit to float.
  MicRecorder recorder(*host_, system_clock(), false);
  ::testing::internal::CaptureStderr();
  auto started = recorder.start(std::nullopt);
  // Silence first, so the signal starts only once the stream delivers; then a whole second of
  // it (busy machines are given time).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started.ok() && recorder.snapshot().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  signal_.play();
  auto signal_samples = [&] {
    const std::vector<float> now = recorder.snapshot();
    auto nonzero = std::find_if(now.begin(), now.end(), [](float v) { return v != 0.0f; });
    return static_cast<std::size_t>(now.end() - nonzero);
  };
  while (started.ok() && signal_samples() < 16000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  recorder.stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().text() << "\n" << log;
  const std::vector<float> got = recorder.take_samples();

  std::size_t first = 0;
  while (first < got.size() && got[first] == 0.0f) ++first;  // silence before the source ran
  ASSERT_GE(got.size() - first, 16000u) << "less than a second of the signal arrived";
  const double scale = 32768.0;
  const auto value = [&](std::size_t i) {
    return static_cast<std::int32_t>(std::lround(got[i] * scale));
  };
  // Where the first recorded sample sits in the signal.
  std::size_t at = 0;
  while (at < kSignalLength && signal_at(at) != value(first)) ++at;
  ASSERT_LT(at, kSignalLength) << "recorded value " << got[first] << " is not in the signal";
  std::size_t same = 0;
  for (std::size_t i = first; i < got.size() && at + (i - first) < kSignalLength; ++i) {
    ASSERT_EQ(got[i], static_cast<float>(signal_at(at + (i - first)) / scale)) << "sample " << i;
    ++same;
  }
  EXPECT_GE(same, 16000u);
}

// The device's formats come from one probe per channel count and rate (each probe is a
// connection to the server, and the first recording waits for them): each format listed for
// 16 kHz must really stream.
TEST_F(RecorderPulseTest, EveryListedFormatAt16kHzStreams) {
  auto device = host_->default_input_device();
  ASSERT_TRUE(device);
  auto ranges = device->supported_input_configs();
  ASSERT_TRUE(ranges.ok()) << ranges.error().message;
  std::vector<platform::SampleFormat> mono_16k;
  for (const auto& range : *ranges) {
    if (range.min_sample_rate > kRecordingRate || range.max_sample_rate < kRecordingRate) continue;
    if (range.channels == 1) mono_16k.push_back(range.format);
    std::atomic<std::size_t> delivered{0};
    auto stream = device->open_input_stream(
        {range.channels, kRecordingRate}, range.format,
        [&](const platform::InputBuffer& b) { delivered += b.samples; }, nullptr);
    ASSERT_TRUE(stream.ok()) << platform::sample_format_name(range.format) << ": "
                             << stream.error().message;
    ASSERT_TRUE((*stream)->play().ok()) << platform::sample_format_name(range.format);
    EXPECT_TRUE(testutil::eventually([&] { return delivered.load() > 0; }, 20s))
        << platform::sample_format_name(range.format) << " x" << range.channels;
    (void)(*stream)->pause();
  }
  using platform::SampleFormat;
  EXPECT_EQ(mono_16k,
            (std::vector<SampleFormat>{SampleFormat::kF32, SampleFormat::kI16, SampleFormat::kI32,
                                       SampleFormat::kI24, SampleFormat::kI8, SampleFormat::kU8}));
}

// The number of recording streams the server has open (its source outputs).
int recording_streams(const talvero::testing::PulseTestServer& server) {
  auto list = server.pactl("list short source-outputs");
  return list ? static_cast<int>(std::count(list->begin(), list->end(), '\n')) : -1;
}

// A stop leaves the stream's release to the server in the background: the next recording,
// started at once, still gets its samples, and once the stops are done the server holds none of
// the streams.
TEST_F(RecorderPulseTest, BackToBackRecordingsAndNoStreamLeftBehind) {
  MicRecorder recorder(*host_, system_clock(), true);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(recorder.start(std::nullopt).ok()) << "round " << round;
    EXPECT_TRUE(testutil::eventually([&] { return !recorder.snapshot().empty(); }, 20s))
        << "round " << round << " recorded nothing";
    recorder.stop();
    const std::size_t taken = recorder.take_samples().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(recorder.take_samples().empty()) << "round " << round << " after " << taken;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testutil::eventually([&] { return recording_streams(*server_) == 0; }, 20s))
      << recording_streams(*server_) << " streams still open";
}

// A pause stops the deliveries at once (the stream itself is stopped later, with its close or
// before the next play); a paused stream plays again.
TEST_F(RecorderPulseTest, APausedStreamDeliversNothingMoreAndPlaysAgain) {
  auto device = host_->default_input_device();
  ASSERT_TRUE(device);
  std::atomic<std::size_t> delivered{0};
  auto stream = device->open_input_stream(
      {1, kRecordingRate}, platform::SampleFormat::kI16,
      [&](const platform::InputBuffer& b) { delivered += b.samples; }, nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = delivered.load();
    ASSERT_TRUE((*stream)->play().ok()) << "round " << round;
    EXPECT_TRUE(testutil::eventually([&] { return delivered.load() > before; }, 20s))
        << "round " << round;
    ASSERT_TRUE((*stream)->pause().ok()) << "round " << round;
    const std::size_t paused = delivered.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered.load(), paused) << "round " << round;
  }
}

// The server's own microphones, each saying one value all the time; the built-in one is the
// server's default.
constexpr std::int16_t kBuiltInValue = -2000;
constexpr std::int16_t kHeadsetValue = 1000;

class RecorderServerDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvero::testing::PulseTestServer::installed()) {
      GTEST_SKIP() << "pulseaudio is not installed";
    }
    server_.emplace(
        std::vector<talvero::testing::TestMicrophone>{
            {"builtin_mic", "Eingebautes Mikrofon", [] { return kBuiltInValue; }},
            {"headset_mic", "USB Headset Mikrofon", [] { return kHeadsetValue; }}},
        std::vector<talvero::testing::TestSpeaker>{{"speakers", "Lautsprecher"},
                                                   {"headset_out", "USB Headset Kopfhörer"}});
    ASSERT_TRUE(server_->ready()) << server_->log();
    auto host = open_host();
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
  }

  std::optional<talvero::testing::PulseTestServer> server_;
  std::unique_ptr<platform::AudioHost> host_;  // goes before the server
};

// The pages list what the server calls its devices, and no monitor of a speaker.
TEST_F(RecorderServerDevicesTest, ListsTheServersDevicesByDescription) {
  EXPECT_EQ(audio_input_devices(*host_)->dump(),
            R"([{"label":"Eingebautes Mikrofon"},{"label":"USB Headset Mikrofon"}])");
  EXPECT_EQ(audio_output_devices(*host_)->dump(),
            R"([{"label":"Lautsprecher"},{"label":"USB Headset Kopfhörer"}])");
}

// A listed label records that microphone and no other; no label ("Systemstandard") and a label
// stored before the lists named the server's devices record the server's default.
TEST_F(RecorderServerDevicesTest, RecordsTheChosenMicrophone) {
  struct Case {
    std::optional<std::string> label;
    std::int16_t value;
    bool hint_line;
  };
  const Case cases[] = {{"USB Headset Mikrofon", kHeadsetValue, false},
                        {"Eingebautes Mikrofon", kBuiltInValue, false},
                        {std::nullopt, kBuiltInValue, false},
                        {"default", kBuiltInValue, true}};
  // At 16 kHz (the "whisper" choice) the server only converts 16-bit to float.
  MicRecorder recorder(*host_, system_clock(), false);
  for (const Case& c : cases) {
    const std::string name = c.label.value_or("<none>");
    auto nonzero = [&] {
      const std::vector<float> now = recorder.snapshot();
      return std::count_if(now.begin(), now.end(), [](float v) { return v != 0.0f; });
    };
    ::testing::internal::CaptureStderr();
    auto started = recorder.start(c.label);
    // Silence may come first, before the source delivers.
    const bool heard = started.ok() && testutil::eventually([&] { return nonzero() >= 3200; }, 20s);
    recorder.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << name << ": " << started.error().text() << "\n" << log;
    EXPECT_TRUE(heard) << name;
    EXPECT_EQ(log.find("[audio] mic hint \"default\" not matched — using host default") !=
                  std::string::npos,
              c.hint_line)
        << name << ":\n"
        << log;
    const float expected = static_cast<float>(c.value) / 32768.0f;
    const std::vector<float> got = recorder.take_samples();
    const auto other =
        std::find_if(got.begin(), got.end(), [&](float v) { return v != 0.0f && v != expected; });
    EXPECT_EQ(other, got.end()) << name << " recorded " << *other * 32768.0f;
  }
}

// The module that made a device, by the device's name in the server's module list.
std::optional<std::string> module_of(const talvero::testing::PulseTestServer& server,
                                     const std::string& device) {
  std::istringstream modules(server.pactl("list short modules").value_or(""));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("source_name=" + device) != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return std::nullopt;
}

// The chosen microphone pulled out: the recording never falls back to what the speakers play.
// With the server's default on a monitor the microphone that is left records; with none left
// the start fails as for a microphone that cannot be opened.
TEST_F(RecorderServerDevicesTest, AMissingMicrophoneNeverRecordsAMonitor) {
  MicRecorder recorder(*host_, system_clock(), false);
  const auto headset = module_of(*server_, "headset_mic");
  const auto builtin = module_of(*server_, "builtin_mic");
  ASSERT_TRUE(headset && builtin) << server_->pactl("list short modules").value_or("");
  ASSERT_TRUE(server_->pactl("set-default-source speakers.monitor"));
  ASSERT_TRUE(server_->pactl("unload-module " + *headset));

  ::testing::internal::CaptureStderr();
  auto started = recorder.start("USB Headset Mikrofon");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().text() << "\n" << log;
  EXPECT_NE(log.find("[audio] using input device: Eingebautes Mikrofon"), std::string::npos) << log;
  recorder.stop();

  ASSERT_TRUE(server_->pactl("unload-module " + *builtin));
  ::testing::internal::CaptureStderr();
  started = recorder.start("USB Headset Mikrofon");
  const std::string none_left = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.ok()) << none_left;
  EXPECT_EQ(started.error().text(), "no default input device");
  EXPECT_NE(none_left.find("mic hint \"USB Headset Mikrofon\" not matched"), std::string::npos)
      << none_left;
}

}  // namespace
}  // namespace talvero::engine
