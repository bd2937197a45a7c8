// The whole profile: its keys and their order, a fake machine with an NVIDIA card and its
// nvidia-smi answer, a bare one where every probe fails, and the real machine.
#include "talvero/setup/probe/system_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_machine.h"

namespace talvero::setup::probe {
namespace {

using namespace std::chrono_literals;
using testing::FakeMachine;

// Lists the keys in iteration order, so comparing the result checks their order as well as their
// presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The AMD card's 512 MiB must not show up: dedicatedVramGb comes from the nvidia-smi answer alone,
// 24576 / 1024 = 24.0.
TEST(SystemProfileTest, AMachineWithAnNvidiaCardInTheKeyOrderOfTheFrontEnd) {
  FakeMachine machine;
  machine.write("proc/meminfo", "MemTotal:       16777216 kB\n");
  machine.write("proc/cpuinfo", "processor\t: 0\nmodel name\t:  AMD Ryzen 9 7950X\n");
  machine.add_card("card0", {"0x10de", "0x2684", "0000:01:00.0", std::nullopt});
  machine.add_card("card1", {"0x1002", "0x164e", "0000:10:00.0", 512ull << 20});
  auto host = machine.host(machine.script("nvidia-smi", "printf '8192\\nx\\n24576\\n'"));

  // A fixed answer in place of the real disk, whose free space would change from run to run.
  Json profile = system_profile(host, [] { return std::optional<double>(13.9); });
  EXPECT_EQ(keys(profile),
            (std::vector<std::string>{"totalRamGb", "cpuName", "cpuLogicalCores", "hasNvidiaGpu",
                                      "dedicatedVramGb", "gpuNames", "freeDiskGb"}));
  // The core count comes from the running machine even with a fake root, so the expected text is
  // built around it.
  const std::string cores = std::to_string(logical_cores().value());
  EXPECT_EQ(to_compact_json(profile),
            "{\"totalRamGb\":16.0,\"cpuName\":\"AMD Ryzen 9 7950X\",\"cpuLogicalCores\":" + cores +
                ",\"hasNvidiaGpu\":true,\"dedicatedVramGb\":24.0,\"gpuNames\":[\"NVIDIA "
                "[10de:2684]\",\"AMD [1002:164e]\"],\"freeDiskGb\":13.9}");
}

// cpuLogicalCores is not checked, because the fake root has no influence on it.
TEST(SystemProfileTest, EveryFailedProbeIsNullFalseOrEmpty) {
  FakeMachine machine;
  Json profile = system_profile(machine.host(), [] { return std::optional<double>(); });
  EXPECT_EQ(profile["totalRamGb"], nullptr);
  EXPECT_EQ(profile["cpuName"], nullptr);
  EXPECT_EQ(profile["hasNvidiaGpu"], false);
  EXPECT_EQ(profile["dedicatedVramGb"], nullptr);
  EXPECT_EQ(profile["gpuNames"], Json::array());
  EXPECT_EQ(profile["freeDiskGb"], nullptr);
}

// Shows that the two fields are independent: a card without nvidia-smi sets only the flag, and an
// answer of 11264 MiB without any card sets only the memory, 11.0. The sleeping script runs into
// the limit and leaves the memory null.
TEST(SystemProfileTest, TheNvidiaFlagFollowsTheNamesAndTheMemoryFollowsNvidiaSmi) {
  struct Case {
    bool nvidia_card;
    std::string nvidia_smi;  // empty: none installed
    bool has_nvidia;
    Json vram;
  };
  const std::vector<Case> cases = {
      {true, "", true, nullptr},
      {false, "echo 11264", false, 11.0},  // asked whatever the adapters say
      {true, "sleep 1000", true, nullptr},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    if (c.nvidia_card) machine.add_card("card0", {"0x10de", "0x1b80", "0000:01:00.0", {}});
    auto host = c.nvidia_smi.empty() ? machine.host()
                                     : machine.host(machine.script("nvidia-smi", c.nvidia_smi));
    // Keeps the sleeping case short; the scripts that answer have to do so within this time too.
    host.nvidia_smi_limit = 300ms;
    Json profile = system_profile(host, [] { return std::optional<double>(120.0); });
    EXPECT_EQ(profile["hasNvidiaGpu"], c.has_nvidia) << c.nvidia_smi;
    EXPECT_EQ(profile["dedicatedVramGb"], c.vram) << c.nvidia_smi;
    EXPECT_EQ(profile["freeDiskGb"], 120.0);
  }
}

// Uses the default arguments, so the probes read the real root and the results can be checked only
// by type and sign.
TEST(SystemProfileTest, TheRealMachineAnswersItsMemoryProcessorAndDisk) {
  Json profile = system_profile();
  EXPECT_GT(profile["totalRamGb"].get<double>(), 0.0);
  EXPECT_GT(profile["cpuLogicalCores"].get<int>(), 0);
  EXPECT_TRUE(profile["gpuNames"].is_array());
#if defined(__x86_64__)
  // Limited to x86-64, since on other processors, such as aarch64, cpuinfo may have no model name
  // and cpuName is then null.
  EXPECT_TRUE(profile["cpuName"].is_string());
#endif
}

}  // namespace
}  // namespace talvero::setup::probe
