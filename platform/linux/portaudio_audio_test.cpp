/*
 * Checks the audio host against real devices, against a test sound server with known microphones
 * and speakers, and with no answering server at all. Tests that need a host get it through
 * open_host, take devices from it and open streams whose callbacks fill or count samples while the
 * test thread polls. The smoke tests skip what needs a microphone when there is none, and the
 * fixture skips when the server is not installed. Whatever a callback captures is declared before
 * its stream, so the stream is destroyed first. Environment changes must come before the host or
 * the source list is asked for.
 */
#include "talvero/platform/portaudio_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pulse_devices.h"
#include "talvero/common/testing.h"
#include "talvero/platform/leak_check_pause.h"
#include "testing/pulse_test_server.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

// The pause object lives until the return value has been built, so it spans the whole open call
// and ends before the caller uses the host.
Result<std::unique_ptr<AudioHost>, std::string> open_host() {
  LeakCheckPause pause;
  return open_portaudio_host();
}

// Lists the devices this machine has and records briefly from the default input; a machine
// without one skips.
TEST(PortAudioSmokeTest, ListsDevicesAndOpensTheDefaultInput) {
  auto host = open_host();
  ASSERT_TRUE(host.ok()) << host.error();
  auto inputs = (*host)->input_devices();
  auto outputs = (*host)->output_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  for (auto& d : *inputs) EXPECT_TRUE(d->name().ok());
  for (auto& d : *outputs) EXPECT_TRUE(d->name().ok());

  auto mic = (*host)->default_input_device();
  // The skip returns from the test here, so the listing checks above still count on a machine
  // without a microphone.
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  auto config = mic->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->format, SampleFormat::kF32);
  // Atomic because the callback may run on another thread while the loop below reads the count.
  std::atomic<std::size_t> samples{0};
  auto stream = mic->open_input_stream(
      config->config(), config->format, [&](const InputBuffer& b) { samples += b.samples; },
      nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE((*stream)->play().ok());
  // Waits at most 200 times 10 ms, about 2 seconds, and stops at the first delivered buffer.
  for (int i = 0; i < 200 && samples == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*stream)->pause().ok());
  EXPECT_GT(samples.load(), 0u);
}

TEST(PortAudioSmokeTest, RefusesFormatsItCannotStream) {
  auto host = open_host();
  ASSERT_TRUE(host.ok()) << host.error();
  auto mic = (*host)->default_input_device();
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  // The refusal has to come from opening the stream, with the format named in the message; play is
  // not reached.
  auto stream = mic->open_input_stream(
      {1, 16000}, SampleFormat::kU16, [](const InputBuffer&) {}, nullptr);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message, "sample format U16 is not supported");
}

// The ALSA plugin modules mapped into this process.
std::set<std::string> mapped_alsa_plugins() {
  // A library is mapped in several segments, so its path stands on several lines of the maps file;
  // the set folds them into one entry. Cutting each line at the prefix drops the addresses and
  // folder, which would otherwise make those lines differ.
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find("libasound_module_");
    if (at != std::string::npos) found.insert(line.substr(at));
  }
  return found;
}

// The scan opens every PCM of ALSA's configuration; the plugins it loaded for that (with all
// their libraries) are gone once the host is open, and a stream loads only its own again.
TEST(PortAudioSmokeTest, DeviceScanLeavesNoPluginLoaded) {
  auto host = open_host();
  ASSERT_TRUE(host.ok()) << host.error();
  // Has to run before a stream is opened, since a stream may load a plugin itself. Comparing with
  // an empty set, not just its size, prints the leftover names on failure.
  EXPECT_EQ(mapped_alsa_plugins(), std::set<std::string>{});
  auto mic = (*host)->default_input_device();
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  auto config = mic->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  auto stream = mic->open_input_stream(
      config->config(), config->format, [](const InputBuffer&) {}, nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // The stream is still open here. Zero is accepted too, for a default device that needs no plugin
  // module.
  EXPECT_LE(mapped_alsa_plugins().size(), 1u);
}

// A device whose name fails still gets an entry, its error in angle brackets, so the list keeps
// its length and order and a failed comparison shows the reason.
std::vector<std::string> names(const AudioDevices& devices) {
  std::vector<std::string> out;
  for (const auto& device : devices) {
    auto name = device->name();
    out.push_back(name ? *name : "<" + name.error().message + ">");
  }
  return out;
}

// Two microphones that each say one value all the time, and two speakers of different shapes.
constexpr std::int16_t kHeadsetValue = 1000;
// Both values must be nonzero and different: the recording test drops zeros as silence and takes
// any value but the expected one as coming from the wrong source.
constexpr std::int16_t kBuiltInValue = -2000;

// Gives each test its own server and a host opened on it. A skip or a failed assertion in SetUp
// keeps the test body from running, so the bodies use both members unchecked.
class PortAudioServerDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvero::testing::PulseTestServer::installed())
      GTEST_SKIP() << "pulseaudio is not installed";
    // The server must be ready before the host is opened. The order of these lists matters,
    // because tests address the devices by index and compare the names in sequence.
    server_.emplace(
        std::vector<talvero::testing::TestMicrophone>{
            {"headset_mic", "USB Headset Mikrofon", [] { return kHeadsetValue; }},
            {"builtin_mic", "Eingebautes Mikrofon", [] { return kBuiltInValue; }}},
        std::vector<talvero::testing::TestSpeaker>{{"speakers", "Lautsprecher A", 2, 48000},
                                                   {"headphones", "Kopfhörer B", 1, 22050}});
    ASSERT_TRUE(server_->ready()) << server_->log();
    auto host = open_host();
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
  }

  // Optional because it is built only after SetUp has found the server installed; in a skipped
  // test it stays empty.
  std::optional<talvero::testing::PulseTestServer> server_;
  std::unique_ptr<AudioHost> host_;  // goes before the server
};

// The server's sources (its sinks' monitors left out) and sinks, by description, with their
// own channels and rates as the default configurations.
TEST_F(PortAudioServerDevicesTest, ListsTheServersDevicesByDescription) {
  auto inputs = host_->input_devices();
  auto outputs = host_->output_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  // Compares whole lists, so a monitor among the inputs would fail as an extra entry, and so would
  // a changed order.
  EXPECT_EQ(names(*inputs),
            (std::vector<std::string>{"USB Headset Mikrofon", "Eingebautes Mikrofon"}));
  EXPECT_EQ(names(*outputs), (std::vector<std::string>{"Lautsprecher A", "Kopfhörer B"}));

  ASSERT_EQ(inputs->size(), 2u);
  auto mic = (*inputs)[0]->default_input_config();
  ASSERT_TRUE(mic.ok()) << mic.error().message;
  EXPECT_EQ(*mic, (SupportedStreamConfig{1, 16000, SampleFormat::kF32}));
  EXPECT_FALSE((*inputs)[0]->default_output_config().ok());
  ASSERT_EQ(outputs->size(), 2u);
  auto speakers = (*outputs)[0]->default_output_config();
  auto headphones = (*outputs)[1]->default_output_config();
  ASSERT_TRUE(speakers.ok()) << speakers.error().message;
  ASSERT_TRUE(headphones.ok()) << headphones.error().message;
  EXPECT_EQ(*speakers, (SupportedStreamConfig{2, 48000, SampleFormat::kF32}));
  EXPECT_EQ(*headphones, (SupportedStreamConfig{1, 22050, SampleFormat::kF32}));
  EXPECT_FALSE((*outputs)[0]->default_input_config().ok());
}

// Each listed microphone records its own source: only that source's value arrives.
TEST_F(PortAudioServerDevicesTest, RecordsFromTheChosenSource) {
  auto inputs = host_->input_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_EQ(inputs->size(), 2u);
  // In the order of the input list, so index i pairs a device with its value.
  const std::int16_t expected[] = {kHeadsetValue, kBuiltInValue};
  for (std::size_t i = 0; i < 2; ++i) {
    std::mutex mu;
    std::vector<std::int16_t> got;
    auto stream = (*inputs)[i]->open_input_stream(
        {1, 16000}, SampleFormat::kI16,
        [&](const InputBuffer& b) {
          std::lock_guard lock(mu);
          for (std::int16_t v : b.as<std::int16_t>()) {
            if (v != 0) got.push_back(v);  // silence comes before the source delivers
          }
        },
        nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    ASSERT_TRUE((*stream)->play().ok());
    // 3200 nonzero samples are 0.2 seconds of mono sound at 16000 Hz; the 20 seconds only bound a
    // slow start.
    EXPECT_TRUE(testutil::eventually(
        [&] {
          std::lock_guard lock(mu);
          return got.size() >= 3200;
        },
        20s))
        << "device " << i;
    ASSERT_TRUE((*stream)->pause().ok());
    // Taken after the pause, since a callback waiting for the mutex could hold up a pause that
    // waits for callbacks. Declared after the stream, the lock is also released before the stream
    // is destroyed.
    std::lock_guard lock(mu);
    const auto other =
        std::find_if(got.begin(), got.end(), [&](std::int16_t v) { return v != expected[i]; });
    // The message is evaluated only when the check fails, so the iterator is not dereferenced when
    // it equals end.
    EXPECT_EQ(other, got.end()) << "device " << i << " recorded " << *other;
  }
}

// Each listed speaker plays to its own sink.
TEST_F(PortAudioServerDevicesTest, PlaysToTheChosenSink) {
  auto outputs = host_->output_devices();
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 2u);
  // The server reports playing speakers by sink name, not by the description the device list
  // shows.
  const std::string sinks[] = {"speakers", "headphones"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto config = (*outputs)[i]->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error().message;
    // The callback writes floats, which fits because the default configuration's format is 32-bit
    // float. A constant 0.25 keeps the sink fed with something other than silence.
    auto stream = (*outputs)[i]->open_output_stream(
        config->config(), config->format,
        [](const OutputBuffer& b) { std::fill_n(static_cast<float*>(b.data), b.samples, 0.25f); },
        nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    ASSERT_TRUE((*stream)->play().ok());
    // The list must equal exactly this one sink, so playing to the other one, or to both, does not
    // pass.
    EXPECT_TRUE(testutil::eventually(
        [&] { return server_->speakers_playing() == std::vector<std::string>{sinks[i]}; }, 20s))
        << "device " << i << " plays to " << ::testing::PrintToString(server_->speakers_playing());
    // Destroys the stream without pausing it first. Waiting until no speaker plays keeps this
    // stream from being counted in the next round.
    stream->reset();
    EXPECT_TRUE(testutil::eventually([&] { return server_->speakers_playing().empty(); }, 20s));
  }
}

// Asks the host anew on each call, so a changed server default shows without reopening the host.
std::string default_input_name(AudioHost& host) {
  auto mic = host.default_input_device();
  if (!mic) return "<none>";
  auto name = mic->name();
  return name ? *name : "<" + name.error().message + ">";
}

// The default input is the server's default source, but never a monitor of a speaker: with the
// default on a monitor the first microphone records, and with no microphone left nothing does.
TEST_F(PortAudioServerDevicesTest, TheDefaultInputIsNeverAMonitor) {
  EXPECT_EQ(default_input_name(*host_), "USB Headset Mikrofon");
  ASSERT_TRUE(server_->pactl("set-default-source builtin_mic")) << server_->log();
  EXPECT_EQ(default_input_name(*host_), "Eingebautes Mikrofon");
  ASSERT_TRUE(server_->pactl("set-default-source speakers.monitor")) << server_->log();
  EXPECT_EQ(default_input_name(*host_), "USB Headset Mikrofon");
  // Unloading by module name removes every instance, so both microphones go at once and only the
  // speakers' monitors remain as sources.
  ASSERT_TRUE(server_->pactl("unload-module module-pipe-source")) << server_->log();
  EXPECT_EQ(default_input_name(*host_), "<none>");
}

// Without a sound server (plain ALSA) the lists are PortAudio's own devices: among them a PCM
// of the user's ALSA configuration, which records and plays nothing.
TEST(PortAudioNoServerTest, ListsPortAudiosDevices) {
  // The folder serves as home, where ALSA looks for .asoundrc, and as a runtime folder without a
  // server socket. PULSE_SERVER names a socket that does not exist, so a server running on the
  // machine is not found either.
  testutil::TempDir dir;
  testutil::write_file(dir / ".asoundrc", "pcm.talvero_test { type null }\n");
  testutil::ScopedEnv home("HOME", dir.path().string());
  testutil::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  testutil::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-server").string());
  auto host = open_host();
  ASSERT_TRUE(host.ok()) << host.error();
  auto inputs = host.value()->input_devices();
  auto outputs = host.value()->output_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  // Looks for one entry instead of comparing lists, because the machine's own devices may be
  // listed as well.
  EXPECT_THAT(names(*inputs), ::testing::Contains("talvero_test"));
  EXPECT_THAT(names(*outputs), ::testing::Contains("talvero_test"));
  EXPECT_FALSE(list_pulse_sources().ok());
}

// A server that takes the connection and never answers does not hold the caller.
TEST(PortAudioNoServerTest, AServerThatDoesNotAnswerCountsAsNone) {
  testutil::TempDir dir;
  const std::string socket_path = (dir / "silent").string();
  // Listening without ever accepting is enough: the kernel completes a connection into the
  // backlog, so the client connects and then gets no reply.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy adds no terminator; the zeroed struct and the byte held back supply it.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  testutil::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  testutil::ScopedEnv server("PULSE_SERVER", "unix:" + socket_path);
  // The result is kept until the listener is closed, so a failing assertion cannot leave the
  // descriptor open.
  auto sources = list_pulse_sources();
  ::close(listener);
  ASSERT_FALSE(sources.ok());
  EXPECT_EQ(sources.error(), "the sound server did not answer");
}

}  // namespace
}  // namespace talvero::platform
