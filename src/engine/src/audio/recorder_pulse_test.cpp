// The recorder on the real audio stack: a private PulseAudio server whose pipe source plays a
// known 16 kHz signal, recorded through PortAudio and ALSA's default device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/audio/sample_convert.h"
#include "talvero/platform/leak_check_pause.h"
#include "talvero/platform/portaudio_audio.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

// Sample k of the signal: k * 7919 mod 65536 runs through every 16-bit value once, so each
// sample tells where it sits; 0 comes only at k = 32768, past the signal's end.
std::int16_t signal_at(std::size_t k) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>((k * 7919) % 65536) - 32768);
}

constexpr std::size_t kSignalLength = 30400;  // 1.9 s

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PulsePipeMic {
 public:
  PulsePipeMic()
      : xdg_(dir_ / "xdg"),
        env_xdg_("XDG_RUNTIME_DIR", xdg_.string()),
        env_home_("HOME", (dir_ / "home").string()),
        env_server_("PULSE_SERVER", "unix:" + (xdg_ / "pulse/native").string()) {
    std::filesystem::create_directories(xdg_);
    ::chmod(xdg_.c_str(), 0700);
    testutil::write_file(dir_ / "home/.config/pulse/client.conf", "autospawn = no\n");
    fifo_ = (dir_ / "mic.fifo").string();  // the pipe source makes it
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
      const std::string pipe = "module-pipe-source source_name=pipemic file=" + fifo_ +
                               " format=s16le rate=16000 channels=1";
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--disallow-exit", log.c_str(), "-L", "module-native-protocol-unix", "-L",
               "module-null-sink sink_name=nullsink", "-L", pipe.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = std::system("pactl info >/dev/null 2>&1") == 0;
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
    if (!ready_) return;
    ready_ = std::system("pactl set-default-source pipemic >/dev/null 2>&1") == 0;
    writer_ = std::thread([this] { write_signal(); });
  }
  ~PulsePipeMic() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

  // Starts the signal (until then and after its 1.9 s, silence is written).
  void play() { play_ = true; }

 private:
  // Paced in real time, 20 ms at a time, keeping the writer attached until the end.
  void write_signal() {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto next = std::chrono::steady_clock::now();
    std::size_t k = 0;
    while (!stop_) {
      std::int16_t chunk[320] = {};
      if (play_ && k + 320 <= kSignalLength) {
        for (std::size_t i = 0; i < 320; ++i) chunk[i] = signal_at(k + i);
        k += 320;
      }
      if (::write(fd, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) break;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  testutil::TempDir dir_;
  std::filesystem::path xdg_;
  testutil::ScopedEnv env_xdg_, env_home_, env_server_;
  std::string fifo_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> play_{false};
  std::thread writer_;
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
    if (!on_path("pulseaudio") || !on_path("pactl")) GTEST_SKIP() << "pulseaudio is not installed";
    mic_.emplace();
    ASSERT_TRUE(mic_->ready()) << "the private pulseaudio server did not come up";
    auto host = open_host();
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
  }

  std::optional<PulsePipeMic> mic_;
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
  mic_->play();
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
int server_recording_streams() {
  FILE* list = ::popen("pactl list short source-outputs 2>/dev/null", "r");
  if (!list) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(list)) != EOF;) lines += c == '\n';
  return ::pclose(list) == 0 ? lines : -1;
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
  EXPECT_TRUE(testutil::eventually([] { return server_recording_streams() == 0; }, 20s))
      << server_recording_streams() << " streams still open";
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

}  // namespace
}  // namespace talvero::engine
