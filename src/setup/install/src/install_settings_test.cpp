/*
 * Checks how environment variables change the install settings and that these settings carry a
 * whole install. Two table tests set the variables for one case at a time, call install_hosts()
 * while they are in force, and expect either the override or the built-in value. The last test
 * takes its environment from InstallFixture, runs install_package with the result of
 * pipeline_settings() and then asks the store whether the package counts as installed.
 */
#include "talvero/setup/install/install_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "talvero/bootwell/pipeline/testing/install_fixture.h"
#include "talvero/bootwell/testing/run_records.h"
#include "talvero/common/testing.h"
#include "talvero/store/install_check.h"

namespace talvero::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallSettingsTest, OverridesAreTakenOnlyForPermittedEndpoints) {
  // An absent value leaves the variable unset. The trailing slash of the loopback address is
  // dropped from the result. Plain http is accepted for the loopback address but not for
  // mirror.example, where the built-in host comes back, as it does for the file address.
  struct Case {
    std::optional<std::string> uv_base, torch_index;
    std::string want_uv, want_torch;
  } cases[] = {
      {std::nullopt, std::nullopt, "https://github.com", "https://download.pytorch.org/whl/cu128"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/whl/cu128", "http://127.0.0.1:8123",
       "http://127.0.0.1:8123/whl/cu128"},
      {"https://mirror.example", "https://mirror.example/torch", "https://mirror.example",
       "https://mirror.example/torch"},
      {"http://mirror.example", "file:///etc", "https://github.com",
       "https://download.pytorch.org/whl/cu128"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv uv("TALVERO_UV_DOWNLOAD_BASE", c.uv_base);
    testutil::ScopedEnv torch("TALVERO_TORCH_INDEX", c.torch_index);
    bootwell::InstallHosts hosts = install_hosts();
    EXPECT_EQ(hosts.uv_download_base, c.want_uv) << c.uv_base.value_or("unset");
    EXPECT_EQ(hosts.torch_index, c.want_torch) << c.torch_index.value_or("unset");
    // The pinned uv, whatever the environment says.
    EXPECT_EQ(hosts.uv_version, "0.13.9");
    EXPECT_EQ(hosts.uv_sha256, "a7fbaff2b9a271d85c1bdb540941090fd1ce011797b4abeb48e4dcd39c2471d5");
    EXPECT_EQ(hosts.uv_size, 17068176u);
  }
}

TEST(InstallSettingsTest, AnotherUvPinIsTakenOnlyWholeAndOnlyForALoopbackHost) {
  // Has the length of a SHA-256 in hex but differs from the built-in one, so comparing digests
  // shows which pin is in use.
  const std::string digest(64, 'c');
  struct Case {
    const char* name;
    std::optional<std::string> base, version, sha256, size;
    bool taken;
  } cases[] = {
      {"loopback host", "http://127.0.0.1:9/", "0.1.0", digest, "123", true},
      {"loopback by name over https", "https://localhost:9", "0.1.0", digest, "123", true},
      {"loopback IPv6", "http://[::1]:9", "0.1.0", digest, "123", true},
      {"a remote host", "https://mirror.example", "0.1.0", digest, "123", false},
      {"no base: the release host", std::nullopt, "0.1.0", digest, "123", false},
      {"a host that only begins like loopback", "https://127.0.0.1.example", "0.1.0", digest, "123",
       false},
      {"a loopback user name", "https://127.0.0.1@mirror.example", "0.1.0", digest, "123", false},
      {"no size", "http://127.0.0.1:9", "0.1.0", digest, std::nullopt, false},
      {"a size that is no number", "http://127.0.0.1:9", "0.1.0", digest, "12x", false},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv base("TALVERO_UV_DOWNLOAD_BASE", c.base);
    testutil::ScopedEnv version("TALVERO_UV_VERSION", c.version);
    testutil::ScopedEnv sha256("TALVERO_UV_SHA256", c.sha256);
    testutil::ScopedEnv size("TALVERO_UV_SIZE", c.size);
    bootwell::InstallHosts hosts = install_hosts();
    // Digest, version and size are all checked, since a pin must not be mixed from both sources.
    EXPECT_EQ(hosts.uv_sha256 == digest, c.taken) << c.name;
    EXPECT_EQ(hosts.uv_version, c.taken ? "0.1.0" : "0.13.9") << c.name;
    EXPECT_EQ(hosts.uv_size, c.taken ? 123u : 17068176u) << c.name;
  }
}

// The program's settings against the loopback hosts: the package that the real pipeline leaves
// is what the store's install check calls installed, marker included.
TEST(InstallSettingsTest, ThePipelineLeavesAPackageTheInstallCheckAccepts) {
  testutil::TempDir dir;
  bootwell::testing::InstallFixture fixture(TALVERO_FIXTURES, dir / "fixture");
  // Holds the variables until the test ends, because the pipeline and the later status checks run
  // under them.
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
  for (const auto& [name, value] : fixture.environment()) {
    env.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
  }
  // A space, an apostrophe and a non-ASCII letter in the path bring out quoting and encoding
  // mistakes on the way to the tools.
  fs::path local = dir / "home" / "Zoë O'Neil" / ".local" / "share";
  env.push_back(std::make_unique<testutil::ScopedEnv>("LOCALAPPDATA", local.string()));
  for (const char* name : {"TALVERO_FAKE_UV_WHEELS", "TALVERO_FAKE_UV_PLAN", "PYTHONPATH",
                           "TALVERO_FAKE_ASR_FAIL", "HF_HUB_OFFLINE"}) {
    // Unset, so that values from the surrounding shell can't change the run.
    env.push_back(std::make_unique<testutil::ScopedEnv>(name, std::nullopt));
  }
  // The starting point: without it, the installed status at the end would prove nothing.
  EXPECT_FALSE(store::package_status(store::PackageProfile::kCpu).installed);

  bootwell::PipelineSettings settings = pipeline_settings();
  EXPECT_EQ(settings.local_app_data, local);
  // Shows that the loopback pin was taken; with the built-in digest the fixture's uv would not
  // match.
  EXPECT_EQ(settings.hosts.uv_sha256, fixture.hosts().uv_sha256) << "the stand-in uv's pin";
  // Short ticks and waits keep the test quick.
  settings.timing.runtime_tick = settings.timing.packages_tick = 50ms;
  settings.limits.line_wait = 200ms;
  bootwell::testing::RecordingSink sink;
  // No before_runtime_change hook is set here, so the install mark plays no part in this test.
  auto result = bootwell::install_package(bootwell::InstallProfile::kCpu, settings, sink);
  ASSERT_TRUE(result.ok()) << bootwell::testing::log_text(local / "Talvero" / "logs" / "setup.log");
  store::PackageStatus status = store::package_status(store::PackageProfile::kCpu);
  EXPECT_TRUE(status.installed);
  EXPECT_TRUE(status.runtime_ready);
  EXPECT_TRUE(status.model_ready);
  EXPECT_TRUE(status.marker_ready);
  EXPECT_FALSE(store::package_status(store::PackageProfile::kNvidiaGpu).installed);
}

}  // namespace
}  // namespace talvero::setup
