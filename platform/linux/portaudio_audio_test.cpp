#include "talvero/platform/portaudio_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "talvero/platform/leak_check_pause.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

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
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  auto config = mic->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->format, SampleFormat::kF32);
  std::atomic<std::size_t> samples{0};
  auto stream = mic->open_input_stream(
      config->config(), config->format, [&](const InputBuffer& b) { samples += b.samples; },
      nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE((*stream)->play().ok());
  for (int i = 0; i < 200 && samples == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*stream)->pause().ok());
  EXPECT_GT(samples.load(), 0u);
}

TEST(PortAudioSmokeTest, RefusesFormatsItCannotStream) {
  auto host = open_host();
  ASSERT_TRUE(host.ok()) << host.error();
  auto mic = (*host)->default_input_device();
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  auto stream = mic->open_input_stream(
      {1, 16000}, SampleFormat::kU16, [](const InputBuffer&) {}, nullptr);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message, "sample format U16 is not supported");
}

// The ALSA plugin modules mapped into this process.
std::set<std::string> mapped_alsa_plugins() {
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
  EXPECT_EQ(mapped_alsa_plugins(), std::set<std::string>{});
  auto mic = (*host)->default_input_device();
  if (!mic) GTEST_SKIP() << "this machine has no default input device";
  auto config = mic->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  auto stream = mic->open_input_stream(
      config->config(), config->format, [](const InputBuffer&) {}, nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_LE(mapped_alsa_plugins().size(), 1u);
}

}  // namespace
}  // namespace talvero::platform
