// A new user's first start, end to end: the real talvero on the web shell with empty data
// folders, on a desktop of its own. package_install_start over the bridge runs the whole
// installation against the loopback hosts (the stand-in uv makes a real venv with this
// machine's python3 and installs the stand-in wheels, the stand-in hub library fills the model
// cache), a listening client follows "setup:progress" up to "setup:done", the engine starts
// inline with the installed package's test recognizer, and a dictation lands in the paste
// target. A download the hub drops half way ends in "setup:error", and the next start goes on
// from what the first one left; so does the next program after a quit in the middle of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/install_desk_e2e.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FirstRunE2e : public InstallDeskE2e {
 protected:
  void SetUp() override {
    InstallDeskE2e::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_F(FirstRunE2e, TheInstallationStartsTheEngineInlineAndTheFirstDictationIsPasted) {
  // Nothing is installed: the engine waits for its package.
  EXPECT_EQ(talvero().invoke("package_state_load")["value"]["active"], nullptr);

  RunEvents run = install_cpu();
  ASSERT_TRUE(run.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ(*run.end, (Json{{"event", "setup:done"}, {"payload", {{"startedInline", true}}}}))
      << log();
  EXPECT_EQ(run.stages,
            (std::vector<std::string>{"download", "runtime", "packages", "model", "install"}));
  // Every update of the pipeline has the 11 keys in sorted order; only the wait for the model
  // after the pipeline sends the short object. The bar never goes back.
  const std::vector<std::string> full_keys = {"bytesDone",
                                              "bytesTotal",
                                              "detail",
                                              "downloadCount",
                                              "downloadIndex",
                                              "message",
                                              "overallBytesDone",
                                              "overallBytesTotal",
                                              "percent",
                                              "percentCeiling",
                                              "stage"};
  const Json model_wait =
      Json::parse(R"({"bytesDone":null,"bytesTotal":null,"message":"Die Erkennung wird geladen.",)"
                  R"("percent":99,"percentCeiling":99,"stage":"model"})");
  bool after_pipeline = false;
  int last_percent = 0;
  for (const Json& p : run.progress) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : p.items()) keys.push_back(key);
    after_pipeline = after_pipeline || p["stage"] == "install";
    if (after_pipeline && p["stage"] == "model") {
      EXPECT_EQ(p, model_wait);
    } else {
      EXPECT_EQ(keys, full_keys) << p;
      EXPECT_EQ(p["overallBytesTotal"], 2517000000u) << p;
    }
    EXPECT_GE(p["percent"].get<int>(), last_percent) << p;
    last_percent = p["percent"].get<int>();
  }

  const Json status = talvero().invoke("package_install_status")["value"];
  EXPECT_EQ(status["running"], false) << status;
  EXPECT_EQ(status["done"], true) << status;
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["profile"], "cpu") << status;
  EXPECT_EQ(status["lastProgress"]["stage"], "install") << status;

  const Json state = talvero().invoke("package_state_load")["value"];
  EXPECT_EQ(state["active"], "cpu") << state;
  EXPECT_EQ(state["cpuInstalled"], true) << state;
  EXPECT_EQ(talvero().wait_for_runtime_start(5s), (Json{{"ready", true}, {"error", nullptr}}));

  // The run's report ends as succeeded, on disk and at the report endpoint.
  const auto latest = local_root() / "quality/latest-install.json";
  EXPECT_TRUE(testutil::eventually(
      [&] { return testutil::read_file(latest).find("\"succeeded\"") != std::string::npos; }, 20s))
      << testutil::read_file(latest);
  EXPECT_TRUE(testutil::eventually(
      [&] {
        for (const auto& put : road_->report_uploads()) {
          if (put.method == "PUT" && put.body.find("\"succeeded\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s));

  const std::string text_log = log();
  EXPECT_THAT(text_log, HasSubstr("[setup] in-app install started: cpu"));
  EXPECT_THAT(text_log, HasSubstr("[setup] runtime started inline after install"));
  EXPECT_THAT(text_log, HasSubstr("[setup] in-app install finished"));

  // The first dictation with the package just installed.
  const std::string said = "Guten Morgen. Hallo Welt.";
  ASSERT_TRUE(desk_->dictate(*events_, concat({silence_ms(200), tone_code(said), silence_ms(800)})))
      << "no recording began";
  auto transcript = next_event(*events_, "runtime:transcript", 60s);
  ASSERT_TRUE(transcript) << log();
  EXPECT_EQ((*transcript)["payload"]["text"], said) << log();
  EXPECT_EQ((*transcript)["payload"]["paste_ok"], true) << (*transcript)["payload"];
  EXPECT_EQ(desk_->target_says(10s), "pasted " + std::to_string(said.size()));
  EXPECT_EQ(desk_->pasted(), said);
  EXPECT_EQ(talvero().quit(20s), 0);
}

TEST_F(FirstRunE2e, AModelDownloadDroppedHalfWayFailsTheRunAndTheNextStartGoesOnFromThere) {
  road_->drop_cpu_model_download(8u * 1024 * 1024);  // of 17 MiB

  RunEvents failed = install_cpu();
  ASSERT_TRUE(failed.end) << "no setup:done or setup:error\n" << log();
  const std::string connection_lost =
      "Die Verbindung wurde unterbrochen. Prüfe dein Internet und versuche es erneut — Talvero "
      "macht dort weiter, wo es aufgehört hat.";
  ASSERT_EQ(*failed.end,
            (Json{{"event", "setup:error"}, {"payload", {{"message", connection_lost}}}}))
      << log();
  EXPECT_EQ(failed.stages.back(), "model");
  Json status = talvero().invoke("package_install_status")["value"];
  EXPECT_EQ(status["running"], false) << status;
  EXPECT_EQ(status["done"], false) << status;
  EXPECT_EQ(status["error"], connection_lost) << status;
  EXPECT_THAT(log(), HasSubstr("[setup] in-app install failed: "));
  EXPECT_EQ(talvero().invoke("package_state_load")["value"]["cpuInstalled"], false);

  road_->drop_cpu_model_download(std::nullopt);
  RunEvents retried = install_cpu();
  ASSERT_TRUE(retried.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ(*retried.end, (Json{{"event", "setup:done"}, {"payload", {{"startedInline", true}}}}))
      << log();
  status = talvero().invoke("package_install_status")["value"];
  EXPECT_EQ(status["done"], true) << status;
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(talvero().wait_for_runtime_start(5s), (Json{{"ready", true}, {"error", nullptr}}));

  // The retry kept what the first run had finished: uv came down once.
  EXPECT_EQ(road_->uv_downloads(), 1);
  EXPECT_EQ(talvero().quit(20s), 0);
}

TEST_F(FirstRunE2e, QuittingDuringTheInstallationEndsItsToolsAndTheNextStartCompletesIt) {
  ASSERT_EQ(talvero().invoke("package_install_start", {{"profile", "cpu"}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  bool installing_packages = false;
  while (auto event = next_event(*events_, "setup:progress", kInstallLimit)) {
    if ((*event)["payload"]["stage"] == "packages") {
      installing_packages = true;
      break;
    }
  }
  ASSERT_TRUE(installing_packages) << log();
  EXPECT_EQ(talvero().quit(20s), 0);
  // uv and the runtime's python go with the program.
  EXPECT_TRUE(testutil::eventually(
      [&] { return testutil::processes_naming(local_root().string()).empty(); }, 10s));

  ASSERT_TRUE(desk_->start_talvero("", road_->env())) << "talvero did not start again";
  events_ = talvero().events();
  RunEvents run = install_cpu();
  ASSERT_TRUE(run.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ(*run.end, (Json{{"event", "setup:done"}, {"payload", {{"startedInline", true}}}}))
      << log();
  EXPECT_EQ(talvero().invoke("package_state_load")["value"]["cpuInstalled"], true);
  EXPECT_EQ(road_->uv_downloads(), 1);  // the first program's uv served the second
  EXPECT_EQ(talvero().quit(20s), 0);
}

// SIGKILL while uv installs the packages, with the model already in the cache: the venv is
// there and the model is complete, yet nothing counts as installed until a run completes. The
// same holds for a repair of a complete package killed at that step.
TEST_F(FirstRunE2e, AnInstallKilledWhileInstallingThePackagesLeavesNoInstalledPackage) {
  EXPECT_EQ(talvero().quit(60s), 0);
  desk_->user().install_package("cpu", Recognizer::kToneCode);  // for its model cache
  std::filesystem::remove_all(local_root() / "packages");
  const auto plan = dir_ / "uv-plan.json";
  const auto uv_log = dir_ / "uv-calls.jsonl";
  std::vector<std::string> env = road_->env();
  env.push_back("TALVERO_FAKE_UV_PLAN=" + plan.string());
  env.push_back("TALVERO_FAKE_UV_LOG=" + uv_log.string());

  auto kill_at_the_package_step = [&] {
    testutil::write_file(plan, R"({"pip": {"hang": true}})");
    std::filesystem::remove(uv_log);
    ASSERT_TRUE(desk_->start_talvero("", env)) << "talvero did not start";
    ASSERT_EQ(talvero().invoke("package_install_start", {{"profile", "cpu"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(testutil::eventually(
        [&] {
          return testutil::read_file(uv_log).find(R"("pip", "install")") != std::string::npos;
        },
        kInstallLimit))
        << log();
    ASSERT_EQ(::kill(talvero().pid(), SIGKILL), 0);
    EXPECT_TRUE(testutil::eventually(
        [&] { return testutil::processes_naming(local_root().string()).empty(); }, 20s));
    std::filesystem::remove(plan);
    ASSERT_TRUE(desk_->start_talvero("", env)) << "talvero did not start again";
    events_ = talvero().events();
  };
  auto expect_not_installed = [&](const char* what) {
    const Json state = talvero().invoke("package_state_load")["value"];
    EXPECT_EQ(state["cpuInstalled"], false) << what << " " << state;
    EXPECT_EQ(state["cpuStatus"]["runtimeReady"], false) << what << " " << state;
    EXPECT_EQ(state["cpuStatus"]["modelReady"], true) << what << " " << state;
    EXPECT_TRUE(std::filesystem::exists(local_root() / "packages/cpu/runtime/pyvenv.cfg")) << what;
  };

  kill_at_the_package_step();
  expect_not_installed("first install");
  RunEvents run = install_cpu();
  ASSERT_TRUE(run.end) << "no setup:done or setup:error\n" << log();
  ASSERT_EQ((*run.end)["event"], "setup:done") << log();
  EXPECT_EQ(talvero().invoke("package_state_load")["value"]["cpuInstalled"], true);
  EXPECT_EQ(talvero().quit(60s), 0);

  kill_at_the_package_step();
  expect_not_installed("repair");
  EXPECT_EQ(talvero().quit(60s), 0);
}

}  // namespace
}  // namespace talvero::e2e
