// The install road after a failure, through the real talvero on the web shell against the
// loopback hosts: a repair that fails before it changes anything leaves the working package
// alone, one that fails after it still leads to the repair view, a retry on a nearly full disk
// asks only for what is still to come (and not for the other package's downloads), and a model
// download whose sizes the hub did not list is not ended while its bytes arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <optional>

#include "support/install_desk_e2e.h"
#include "support/overlay_page.h"
#include "talvero/common/small_disk.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kConnectionLost =
    "Die Verbindung wurde unterbrochen. Prüfe dein Internet und versuche es erneut — Talvero "
    "macht dort weiter, wo es aufgehört hat.";

class InstallRepairE2e : public InstallDeskE2e {
 protected:
  void TearDown() override {
    if (desk_) desk_.reset();
    disk_.reset();
  }

  Json package_state() { return talvero().invoke("package_state_load")["value"]; }

  // A tmpfs of `mib` MiB over the user's local application data folder.
  bool mount_small_disk(uint64_t mib, std::string* why) {
    disk_.emplace(desk_->user().local_appdata(), mib * 1024);
    *why = disk_->why();
    return disk_->mounted();
  }
  double free_gib() const {
    struct statvfs vfs {};
    if (::statvfs(disk_->folder().c_str(), &vfs) != 0) return -1;
    return static_cast<double>(vfs.f_bavail) * vfs.f_frsize / (1ull << 30);
  }

  std::optional<testutil::SmallDisk> disk_;
};

// An installed package whose installer tool is gone (as after an update that pins another uv)
// is repaired while the uv release cannot be reached: the run fails at that first download,
// before it touched the runtime, so the package stays installed and the next start dictates.
TEST_F(InstallRepairE2e, ARepairThatFailsAtItsFirstDownloadLeavesThePackageInstalled) {
  desk_->user().install_package("cpu", Recognizer::kToneCode);
  road_->fail_uv_download(502);
  start();
  ASSERT_EQ(package_state()["cpuInstalled"], true);

  RunEvents run = install_cpu();
  ASSERT_TRUE(run.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ(*run.end, (Json{{"event", "setup:error"}, {"payload", {{"message", kConnectionLost}}}}))
      << log();
  EXPECT_THAT(run.stages, ::testing::Not(::testing::Contains("runtime")));
  const Json state = package_state();
  EXPECT_EQ(state["active"], "cpu") << state;
  EXPECT_EQ(state["cpuInstalled"], true) << state;
  EXPECT_FALSE(std::filesystem::exists(local_root() / "packages/cpu/install-in-progress"));
  EXPECT_EQ(talvero().quit(20s), 0);

  start();
  EXPECT_EQ(talvero().wait_for_runtime_start(60s), (Json{{"ready", true}, {"error", nullptr}}))
      << log();
  const std::string said = "Guten Morgen.";
  ASSERT_TRUE(desk_->dictate(*events_, concat({silence_ms(200), tone_code(said), silence_ms(800)})))
      << "no recording began";
  auto transcript = next_event(*events_, "runtime:transcript", 60s);
  ASSERT_TRUE(transcript) << log();
  EXPECT_EQ((*transcript)["payload"]["text"], said);
  EXPECT_EQ(talvero().quit(20s), 0);
}

// A package installed here by the real program, whose re-install fails at the package step,
// after it changed the runtime: the package is not installed any more, but it was, so the next
// start shows the repair dialog over the install panel, not a first start's choice alone.
TEST_F(InstallRepairE2e, AReinstallThatFailsAfterChangingTheRuntimeLeadsToTheRepairView) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  const auto plan = dir_ / "uv-plan.json";
  testutil::write_file(plan, "{}");
  const std::string plan_env = "TALVERO_FAKE_UV_PLAN=" + plan.string();
  start({plan_env});
  RunEvents installed = install_cpu();
  ASSERT_TRUE(installed.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ((*installed.end)["event"], "setup:done") << log();

  testutil::write_file(plan, R"({"pip": {"exit": 2, "stderr": "error: resolution failed"}})");
  RunEvents failed = install_cpu();
  ASSERT_TRUE(failed.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ((*failed.end)["event"], "setup:error") << log();
  EXPECT_EQ(failed.stages.back(), "packages");
  const Json state = package_state();
  EXPECT_EQ(state["cpuInstalled"], false) << state;
  EXPECT_EQ(state["cpuStatus"]["markerReady"], true) << state;
  EXPECT_EQ(talvero().quit(20s), 0);

  start({plan_env});
  OverlayPage page(talvero().page_url("index.html"), {"shown"}, "install_repair_page.cjs");
  auto seen = page.next_json(120s);
  ASSERT_TRUE(seen) << "the main page showed no install panel\n" << log();
  EXPECT_EQ(*seen, (Json{{"repair", true}})) << log();
  EXPECT_EQ(talvero().quit(20s), 0);
}

// The other package's torch wheels, kept in the downloads folder after its install, are of no use
// to a "cpu" run: its start on a disk with less than the 6 GB it needs free is refused, and the
// refusal names all 6.
TEST_F(InstallRepairE2e, ACpuStartBesideTheOtherPackagesWheelsIsRefusedOnADiskWithoutItsRoom) {
  std::string why;
  if (!mount_small_disk(5000, &why)) GTEST_SKIP() << "no tmpfs to mount here: " << why;
  // Sparse: measured by their sizes like real wheels, without taking the small disk's room.
  const auto downloads = local_root() / "downloads";
  const std::pair<const char*, uint64_t> wheels[] = {
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", 2'600'000'000},
      {"torchaudio-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", 170'000'000}};
  for (const auto& [name, size] : wheels) {
    testutil::write_file(downloads / name, "");
    std::filesystem::resize_file(downloads / name, size);
  }
  ASSERT_GT(free_gib(), 4.6);
  ASSERT_LT(free_gib(), 5.4);
  start();

  EXPECT_EQ(talvero().invoke("package_install_start", {{"profile", "cpu"}}),
            (Json{{"ok", false},
                  {"error",
                   "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa 6 GB "
                   "benötigt, frei sind 5 GB."}}))
      << log();
  EXPECT_EQ(talvero().invoke("package_install_status")["value"]["running"], false);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("in-app install started")));
  EXPECT_EQ(talvero().quit(20s), 0);
}

// A disk with a little over 6 GiB free: the first run fills 400 MiB into the runtime and part of
// the model, then the model download breaks. The retry has less than the 6 GB a package needs
// free, but most of it is already there, so it is not refused and completes.
TEST_F(InstallRepairE2e, ARetryAfterAFailedModelDownloadOnANearlyFullDiskIsNotRefused) {
  std::string why;
  if (!mount_small_disk(6250, &why)) GTEST_SKIP() << "no tmpfs to mount here: " << why;
  const auto plan = dir_ / "uv-plan.json";
  testutil::write_file(
      plan, R"({"pip": {"grow": {"into": "runtime", "bytes": 419430400, "over_ms": 0}}})");
  start({"TALVERO_FAKE_UV_PLAN=" + plan.string()});
  road_->drop_cpu_model_download(8u * 1024 * 1024);

  RunEvents failed = install_cpu();
  ASSERT_TRUE(failed.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ((*failed.end)["event"], "setup:error") << log();
  EXPECT_EQ(failed.stages.back(), "model");
  ASSERT_LT(free_gib(), 5.9) << "the first run left too much room to show anything";

  road_->drop_cpu_model_download(std::nullopt);
  RunEvents retried = install_cpu();
  ASSERT_TRUE(retried.end) << "no setup:done or setup:error\n" << log();
  EXPECT_EQ(*retried.end, (Json{{"event", "setup:done"}, {"payload", {{"startedInline", true}}}}))
      << log();
  EXPECT_EQ(package_state()["cpuInstalled"], true);
  EXPECT_EQ(talvero().quit(20s), 0);
}

// The hub lists no size for the two big model files, so the fetch's markers stop at the small
// files' total; the big ones come slowly. With the fetch's inactivity bound shortened to 3 s,
// the install still completes: the bound watches the bytes that arrive.
TEST_F(InstallRepairE2e, AModelDownloadWithoutListedSizesIsNotEndedWhileBytesArrive) {
  road_->hide_cpu_model_sizes();
  start({"TALVERO_TEST_PREFETCH_INACTIVITY_MS=3000"});
  road_->server().set_rate_limit(2u << 20);  // each big file about 9 s

  RunEvents run = install_cpu();
  ASSERT_TRUE(run.end) << "no setup:done or setup:error\n" << log();
  EXPECT_EQ(*run.end, (Json{{"event", "setup:done"}, {"payload", {{"startedInline", true}}}}))
      << log();
  // The markers stood at their short total long before the end.
  uint64_t last_total = 0;
  for (const Json& p : run.progress) {
    if (p["stage"] == "model" && p["bytesTotal"].is_number()) {
      last_total = p["bytesTotal"].get<uint64_t>();
    }
  }
  EXPECT_GT(last_total, 0u);
  EXPECT_LT(last_total, 1u << 20);
  EXPECT_THAT(log(), HasSubstr("[setup] in-app install finished"));
  EXPECT_EQ(talvero().quit(20s), 0);
}

}  // namespace
}  // namespace talvero::e2e
