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
    EXPECT_EQ(hosts.uv_version, "0.9.5");
  }
}

// The program's settings against the loopback hosts: the package that the real pipeline leaves
// is what the store's install check calls installed, marker included.
TEST(InstallSettingsTest, ThePipelineLeavesAPackageTheInstallCheckAccepts) {
  testutil::TempDir dir;
  bootwell::testing::InstallFixture fixture(TALVERO_FIXTURES, dir / "fixture");
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
  for (const auto& [name, value] : fixture.environment()) {
    env.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
  }
  fs::path local = dir / "home" / "Zoë O'Neil" / ".local" / "share";
  env.push_back(std::make_unique<testutil::ScopedEnv>("LOCALAPPDATA", local.string()));
  for (const char* name : {"TALVERO_FAKE_UV_WHEELS", "TALVERO_FAKE_UV_PLAN", "PYTHONPATH",
                           "TALVERO_FAKE_ASR_FAIL", "HF_HUB_OFFLINE"}) {
    env.push_back(std::make_unique<testutil::ScopedEnv>(name, std::nullopt));
  }
  EXPECT_FALSE(store::package_status(store::PackageProfile::kCpu).installed);

  bootwell::PipelineSettings settings = pipeline_settings();
  EXPECT_EQ(settings.local_app_data, local);
  settings.timing.runtime_tick = settings.timing.packages_tick = 50ms;
  settings.limits.line_wait = 200ms;
  bootwell::testing::RecordingSink sink;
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
