// The probes on a fake machine root: memory, processor name, display adapters (connectors,
// repeated PCI devices, repeated and empty names, with and without pci.ids), stand-in nvidia-smi
// scripts (numbers, failures, a hang past the limit), and the free space of folders that do not
// exist yet.
#include "talvero/setup/probe/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cmath>

#include "fake_machine.h"
#include "talvero/common/testing.h"

namespace talvero::setup::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeCard;
using testing::FakeMachine;

// Unsigned 64-bit, so that products such as 16 * kGiB do not overflow an int.
constexpr std::uint64_t kGiB = 1ull << 30;

// 15.25 and -0.25 are exact in binary, so these cases really hit the half: 152.5 rounds to 153 and
// -2.5 to -3.
TEST(RoundingTest, GibibytesRoundToOneDecimalWithHalvesAwayFromZero) {
  struct Case {
    std::uint64_t bytes;
    double gb;
  };
  const std::vector<Case> cases = {
      {16 * kGiB, 16.0},
      {15 * kGiB + kGiB / 4, 15.3},  // 15.25: the half goes up
      {static_cast<std::uint64_t>(15.93 * kGiB), 15.9},
      {0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(bytes_to_gb(c.bytes), c.gb) << c.bytes;
  EXPECT_DOUBLE_EQ(round_one_decimal(-0.25), -0.3);
}

// The fake root is not "/", so the sysinfo fallback is barred and a missing or unreadable MemTotal
// must give nullopt. In the good file the line before MemTotal checks that the key is matched, not
// the position.
TEST(MemoryProbeTest, MemTotalOfTheRootsMeminfoInKibibytes) {
  FakeMachine machine;
  EXPECT_EQ(total_ram_bytes(machine.host()), std::nullopt);  // no meminfo, and no fallback
  machine.write("proc/meminfo", "MemFree:  10 kB\nMemTotal:       16777216 kB\nSwapTotal: 1 kB\n");
  EXPECT_EQ(total_ram_bytes(machine.host()), 16 * kGiB);
  machine.write("proc/meminfo", "MemTotal: lots\n");
  EXPECT_EQ(total_ram_bytes(machine.host()), std::nullopt);
}

// Reads the machine that runs the test, so it can check only a loose lower bound of 64 MiB and at
// least one core.
TEST(MemoryProbeTest, TheRealMachineHasMemory) {
  auto bytes = total_ram_bytes(ProbeHost{});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 64ull << 20);
  EXPECT_GT(logical_cores().value_or(0), 0u);
}

// The second processor's different name shows that the first one wins. A model name of blanks only
// counts as none.
TEST(ProcessorProbeTest, FirstModelNameTrimmedOrNone) {
  struct Case {
    std::string cpuinfo;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t:   AMD EPYC 7B13  \n\n"
       "processor\t: 1\nmodel name\t: Other\n",
       "AMD EPYC 7B13"},
      // aarch64 lists no model name
      {"processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n", std::nullopt},
      {"model name\t:    \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.write("proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(cpu_name(machine.host()), c.name) << c.cpuinfo;
  }
  FakeMachine none;
  EXPECT_EQ(cpu_name(none.host()), std::nullopt);
}

// card0 and card1 are one PCI device; card2 and card3 two cards of one model; card4 cannot be
// read; card10 sorts after card4 by number; connectors are no cards.
void lay_out_adapters(const FakeMachine& machine) {
  // The same slot as card1 below, so the two must merge into one adapter.
  machine.add_card("card0", {"0x10de", "0x2684", "0000:01:00.0", std::nullopt});
  // Has ids and a slot of its own: if it were taken for a card, "Intel [8086:0001]" would show up
  // among the names.
  machine.add_card("card0-HDMI-A-1", {"0x8086", "0x0001", "0000:09:00.0", std::nullopt});
  machine.add_card("card1", {"0x10de", "0x2684", "0000:01:00.0", std::nullopt});
  machine.add_card("card2", {"0x8086", "0x46a6", "0000:00:02.0", 512ull << 20});
  machine.add_card("card3", {"0x8086", "0x46a6", "0000:00:03.0", std::nullopt});
  // No vendor or device file, but a slot, so it stays in the list as an adapter without a name.
  machine.add_card("card4", {"", "", "0000:05:00.0", std::nullopt});
  // No uevent file, so its resolved folder serves as the key. Its 8 GiB exceed the 512 MiB of
  // card2 and must be the largest.
  machine.add_card("card10", {"0x1b36", "0x0100", "", 8ull << 30});
  // A render node and a plain file, neither of them starting with "card"; both must be ignored.
  machine.write("sys/class/drm/renderD128/device/vendor", "0x1002\n");
  machine.write("sys/class/drm/version", "drm 1.1.0\n");
}

// Six cardN entries with two on one slot make five adapters. Those five give three names, because
// card2 and card3 share one and card4 has none.
TEST(DisplayAdapterProbeTest, OnePerPciDeviceNamedFromTheBuiltInVendorTable) {
  FakeMachine machine;
  lay_out_adapters(machine);
  auto adapters = display_adapters(machine.host());
  ASSERT_EQ(adapters.size(), 5u);
  // The order is card0, card2, card3, card4, card10, so index 3 is the card without ids.
  EXPECT_EQ(adapters[3].name, "");
  EXPECT_THAT(gpu_names(adapters),
              ElementsAre("NVIDIA [10de:2684]", "Intel [8086:46a6]", "[1b36:0100]"));
  EXPECT_EQ(largest_vram_total_bytes(adapters), 8ull << 30);
}

// The text holds traps for the lookup: another device before the right one, a subsystem line that
// begins with a vendor id, and a class section at the end. Intel is listed without device 46a6, so
// that card keeps its ids behind the vendor name from the file.
TEST(DisplayAdapterProbeTest, PciIdsNamesVendorAndDeviceWhereItKnowsThem) {
  const std::string ids =
      "# pci.ids\n"
      "10de  NVIDIA Corporation\n"
      "\t1234  Some other card\n"
      "\t2684  AD102 [GeForce RTX 4090]\n"
      "\t\t10de 167c  A subsystem\n"
      "1b36  Red Hat, Inc.\n"
      "\t0100  QXL paravirtual graphic card\n"
      "8086  Intel Corporation\n"
      "\t46a5  Not this one\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n";
  // Each place is tried alone on a fresh machine, so the second round proves the fallback path.
  for (const char* place : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    FakeMachine machine;
    lay_out_adapters(machine);
    machine.write(place, ids);
    EXPECT_THAT(
        gpu_names(display_adapters(machine.host())),
        ElementsAre("NVIDIA Corporation AD102 [GeForce RTX 4090]", "Intel Corporation [8086:46a6]",
                    "Red Hat, Inc. QXL paravirtual graphic card"))
        << place;
  }
}

TEST(DisplayAdapterProbeTest, NoDrmFolderGivesNoAdapters) {
  FakeMachine machine;
  EXPECT_TRUE(display_adapters(machine.host()).empty());
  EXPECT_EQ(largest_vram_total_bytes({}), std::nullopt);
}

// Matching is by substring, so "GeForceNvidiaX" counts, while "NVIDI A" does not because the space
// breaks the word.
TEST(DisplayAdapterProbeTest, NvidiaIsFoundInAnyCaseAndOnlyAsAWordPart) {
  struct Case {
    std::vector<std::string> names;
    bool nvidia;
  };
  const std::vector<Case> cases = {
      {{"Intel [8086:46a6]", "NVIDIA [10de:2684]"}, true},
      {{"nVidia GeForce"}, true},
      {{"GeForceNvidiaX"}, true},
      {{"Intel Corporation", "NVIDI A"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_nvidia_name(c.names), c.nvidia) << c.names.size();
}

// In the long case "inf" and "1e9" would beat 4096 if they were accepted, so the result shows that
// they are skipped. The last case puts bytes that are not UTF-8 before a good line.
TEST(NvidiaSmiOutputTest, TheLargestNumberLineCounts) {
  struct Case {
    std::string output;
    std::optional<double> largest;
  };
  const std::vector<Case> cases = {
      {"8192\nx\n24576\n", 24576}, {" 8192 \r\n24576\r\n", 24576},
      {"12.5\n3", 12.5},           {"N/A\n", std::nullopt},
      {"", std::nullopt},          {"-99999\ninf\nnan\n1e9\n0x10\n16 MiB\n4096", 4096},
      {"\xff\xfe\n2048\n", 2048},
  };
  for (const auto& c : cases) EXPECT_EQ(largest_number_line(c.output), c.largest) << c.output;
}

// The first script exits with 9 unless it gets exactly the expected arguments, which pins the
// query. The second prints a good number but fails, and the third succeeds without a number; both
// must give nullopt.
TEST(NvidiaSmiProbeTest, StandInAnswersExitCodesAndMissingProgram) {
  FakeMachine machine;
  struct Case {
    std::string body;
    std::optional<double> mib;
  };
  const std::vector<Case> cases = {
      {"[ \"$1 $2\" = \"--query-gpu=memory.total --format=csv,noheader,nounits\" ] || exit 9\n"
       "printf '8192\\nx\\n24576\\n'",
       24576},
      {"echo 8192; exit 1", std::nullopt},
      {"echo 'NVIDIA-SMI has failed'; echo 'No devices were found' >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nvidia_smi_largest_memory_mib(machine.host(machine.script("nvidia-smi", c.body))),
              c.mib)
        << c.body;
  }
  // Without an argument host() names a file that the fake machine does not create, so no child is
  // started.
  EXPECT_EQ(nvidia_smi_largest_memory_mib(machine.host()), std::nullopt);  // not there
}

TEST(NvidiaSmiProbeTest, APlainNameIsLookedUpOnPath) {
  FakeMachine machine;
  machine.script("nvidia-smi", "echo 6144");
  // The fake bin folder comes first, so an nvidia-smi installed on the test machine is not the one
  // found.
  testutil::ScopedEnv path("PATH", (machine.root() / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(nvidia_smi_largest_memory_mib(ProbeHost{}), 6144);
}

// The script prints a usable number and then hangs, so the result also shows that partial output
// is dropped. The background sleep inherits the pipe and would keep it open if only the shell were
// killed.
TEST(NvidiaSmiProbeTest, AHangingNvidiaSmiIsKilledWithItsTreeAtTheLimit) {
  FakeMachine machine;
  const auto pid_file = machine.root() / "sleeper.pid";
  auto host = machine.host(machine.script(
      "nvidia-smi", "echo 8192\nsleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait"));
  host.nvidia_smi_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(nvidia_smi_largest_memory_mib(host), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Relies on the script having written the pid within its 300 ms.
  const int sleeper = std::stoi(testutil::read_file(pid_file));
  // A killed process may take a moment to disappear, hence the polling.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::process_gone(sleeper); }, 5s));
}

// Both missing folders must climb back to the temporary folder; the trailing slash costs just one
// more step. The relative path climbs to an empty path and gives nullopt.
TEST(FreeDiskProbeTest, AFolderThatDoesNotExistYetIsMeasuredOnItsNearestAncestor) {
  testutil::TempDir dir;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const double expected = static_cast<double>(vfs.f_bavail) * vfs.f_frsize;
  auto near = [&](std::optional<std::uint64_t> bytes) {
    // Other programs write to the same disk meanwhile.
    return bytes && std::abs(static_cast<double>(*bytes) - expected) < 256.0 * (1 << 20);
  };
  EXPECT_TRUE(near(free_disk_bytes(dir.path())));
  EXPECT_TRUE(near(free_disk_bytes(dir / "not/yet/there")));
  EXPECT_TRUE(near(free_disk_bytes(dir / "not/yet/there/")));
  EXPECT_EQ(free_disk_bytes(""), std::nullopt);
  EXPECT_EQ(free_disk_bytes("relative/folder"), std::nullopt);
}

// The block ends the first override before LOCALAPPDATA is overridden again. With all three
// variables unset no folder can be named, so there is nothing to measure.
TEST(FreeDiskProbeTest, ThePackagesFolderMayBeMissingButItsPlaceMustBeKnown) {
  testutil::TempDir dir;
  {
    // A fresh account: LOCALAPPDATA names a folder that no one has made yet.
    testutil::ScopedEnv local("LOCALAPPDATA", (dir / "fresh/.local/share").string());
    auto gb = free_disk_gb();
    ASSERT_TRUE(gb.has_value());
    EXPECT_GE(*gb, 0.0);
    // Rounding a value that is already rounded changes nothing, so equality shows that the result
    // has one decimal.
    EXPECT_DOUBLE_EQ(*gb, round_one_decimal(*gb));
  }
  testutil::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testutil::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testutil::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(free_disk_gb(), std::nullopt);
}

}  // namespace
}  // namespace talvero::setup::probe
