// The device profile on a fake machine root: os-release, the adapters and their memory, the
// nvidia-smi fallback, and the system's own kernel, architecture and version.
#include "talvero/setup/report/device_profile.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "fake_machine.h"
#include "talvero/common/testing.h"

namespace talvero::setup {
namespace {

using probe::testing::FakeCard;
using probe::testing::FakeMachine;
using testutil::ScopedEnv;

// The match is exact and case-sensitive, so "X86_64" and the empty name both end as "unknown".
TEST(DeviceProfile, ArchitectureNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"},  {"aarch64", "arm64"}, {"i386", "x86"}, {"i686", "x86"},
      {"armv7l", "unknown"}, {"ia64", "unknown"},  {"", "unknown"}, {"X86_64", "unknown"},
  };
  for (const auto& [machine, name] : cases) {
    EXPECT_EQ(report_architecture(machine), name) << machine;
  }
}

// The text has no final newline, so the last VERSION_CODENAME line also covers the end of the
// text. ID_LIKE is empty and BLANK holds only spaces; both must count as missing.
TEST(DeviceProfile, OsReleaseValues) {
  const std::string text =
      "# a comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\n"
      "ID=debian\n"
      "ID_LIKE=\n"
      "BLANK=\"   \"\n"
      "ESCAPED=\"say \\\"hi\\\" for \\$5\"\n"
      "VERSION_CODENAME=old\n"
      "VERSION_CODENAME=bookworm";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME", "Debian GNU/Linux"},
      {"VERSION_ID", "12"},
      {"ID", "debian"},
      {"ID_LIKE", std::nullopt},
      {"BLANK", std::nullopt},
      {"ESCAPED", "say \"hi\" for $5"},
      {"VERSION_CODENAME", "bookworm"},  // the last one counts
      {"VERSION", std::nullopt},         // a prefix of other keys only
      {"MISSING", std::nullopt},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(os_release_value(text, key), value) << key;
}

TEST(DeviceProfile, FilledFromTheMachine) {
  FakeMachine machine;
  machine.write("etc/os-release",
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n");
  // The kB of meminfo are units of 1024 bytes: 16384000 kB must come out as 16777216000 bytes.
  machine.write("proc/meminfo", "MemTotal:       16384000 kB\n");
  // The spaces around the model name must be gone from the reported processor name.
  machine.write("proc/cpuinfo", "processor\t: 0\nmodel name\t:  Test CPU 3000  \n");
  // Two cards of the same model count once by name; the larger memory wins.
  machine.add_card("card0", {"0x1002", "0x73bf", "0000:03:00.0", 8ull << 30});
  machine.add_card("card1", {"0x1002", "0x73bf", "0000:04:00.0", 16ull << 30});
  testutil::TempDir local;
  // The free disk is measured at this folder, so it has to exist for the figure to be above zero.
  ScopedEnv local_env("LOCALAPPDATA", local.path().string());

  const auto d = fill_device_profile(machine.host());
  EXPECT_EQ(d.windows_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(d.windows_release, "12");
  EXPECT_EQ(d.windows_edition, "debian");
  // The fake root does not reach the kernel data, so the expected values are taken from uname() as
  // well.
  struct utsname system {};
  ASSERT_EQ(::uname(&system), 0);
  EXPECT_EQ(d.windows_build, std::string(system.release));
  EXPECT_EQ(d.architecture, report_architecture(system.machine));
  EXPECT_EQ(d.cpu_name, "Test CPU 3000");
  // Only a lower bound can be checked, because the count is that of the machine running the test.
  EXPECT_GE(d.cpu_logical_cores.value_or(0), 1u);
  EXPECT_EQ(d.total_ram_bytes, 16384000ull * 1024);
  ASSERT_EQ(d.gpu_names.size(), 1u);
  EXPECT_EQ(d.gpu_memory_bytes, 16ull << 30);
  EXPECT_GT(d.free_disk_bytes.value_or(0), 0u);
  // Both fields are filled from TALVERO_VERSION, so these literals have to change together with
  // it.
  EXPECT_EQ(d.talvero_version, "0.1.93");
  EXPECT_EQ(d.setup_version, "0.1.93");
}

// Only the second os-release path exists here, and the card has no memory figure of its own, so
// both fallbacks are taken in one run.
TEST(DeviceProfile, GraphicsMemoryFallsBackToNvidiaSmiAndEmptyMachineGivesNulls) {
  FakeMachine machine;
  machine.write("usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
  machine.add_card("card0", {"0x10de", "0x2684", "0000:01:00.0", std::nullopt});
  // The script prints one figure in MiB per line. The larger, 24564, must win, which is 24564 <<
  // 20 = 25757220864 bytes.
  const auto smi = machine.script("nvidia-smi", "echo 24564; echo 8192");
  // All three variables are unset so that no local data folder can be derived, which leaves the
  // free disk unmeasured.
  ScopedEnv local_env("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);

  auto d = fill_device_profile(machine.host(smi));
  EXPECT_EQ(d.windows_version, "Fallback OS");
  EXPECT_EQ(d.windows_release, std::nullopt);
  EXPECT_EQ(d.gpu_memory_bytes, 24564ull << 20);
  EXPECT_EQ(d.free_disk_bytes, std::nullopt);  // nowhere to put packages

  // This machine has neither files nor cards nor a script. Architecture, kernel and core count are
  // left unchecked, since they come from the running system and are filled even here.
  FakeMachine empty;
  d = fill_device_profile(empty.host());
  EXPECT_EQ(d.windows_version, std::nullopt);
  EXPECT_EQ(d.cpu_name, std::nullopt);
  EXPECT_TRUE(d.gpu_names.empty());
  EXPECT_EQ(d.gpu_memory_bytes, std::nullopt);
}

}  // namespace
}  // namespace talvero::setup
