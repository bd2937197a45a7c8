// A private local application data folder under a home whose name has an apostrophe, a blank
// and non-ASCII letters, the loopback fixture of every install host, its environment for the
// stand-in tools, and pipeline settings with short ticks and bounds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "talvero/bootwell/pipeline/install_package.h"
#include "talvero/bootwell/pipeline/testing/install_fixture.h"
#include "talvero/bootwell/testing/run_records.h"
#include "talvero/common/testing.h"

namespace talvero::bootwell::testing {

// Root of the checked-in fixture files. The value comes from the TALVERO_FIXTURES macro, so the
// including target has to define it.
inline const std::filesystem::path kFixtures = TALVERO_FIXTURES;

class PipelineTest : public ::testing::Test {
 protected:
  // fixture_ is built from dir_, which works only because dir_ is declared above it: members are
  // initialised in declaration order, whatever this list says.
  PipelineTest() : fixture_(kFixtures, dir_ / "fixture") {
    for (const auto& [name, value] : fixture_.environment()) {
      env_.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
    }
    // These names get std::nullopt in place of a value. TALVERO_FAKE_UV_PLAN is among them, so a
    // test starts without a plan until it calls uv_plan().
    for (const char* name : {"TALVERO_FAKE_UV_WHEELS", "TALVERO_FAKE_UV_PLAN",
                             "TALVERO_FAKE_ASR_FAIL", "HF_HUB_OFFLINE", "PYTHONPATH"}) {
      env_.push_back(std::make_unique<testutil::ScopedEnv>(name, std::nullopt));
    }
    // The two log paths set here must stay the same as those that uv_calls() and asr_calls() read.
    env_.push_back(std::make_unique<testutil::ScopedEnv>("TALVERO_FAKE_UV_LOG",
                                                         (dir_ / "uv-calls.jsonl").string()));
    env_.push_back(std::make_unique<testutil::ScopedEnv>("TALVERO_FAKE_ASR_LOG",
                                                         (dir_ / "asr-calls.jsonl").string()));
    settings_.local_app_data = dir_ / "home" / "O'Brien Zoë Ünal" / ".local" / "share";
    settings_.hosts = fixture_.hosts();
    settings_.timing = {.runtime_tick = std::chrono::milliseconds(50),
                        .packages_tick = std::chrono::milliseconds(50),
                        .torch_tick = std::chrono::milliseconds(50),
                        .uv_version_limit = std::chrono::milliseconds(10000)};
    settings_.limits.line_wait = std::chrono::milliseconds(200);
    settings_.limits.pipe_grace = std::chrono::milliseconds(500);
  }

  // Uses the same folder and torch index as settings_, so a test that changes settings_ first gets
  // the matching layout.
  InstallLayout layout(InstallProfile profile) const {
    return install_layout(settings_.local_app_data, profile, settings_.hosts.torch_index);
  }
  // Scripts the stand-in uv (its plan file).
  void uv_plan(const std::string& json) {
    testutil::write_file(dir_ / "uv-plan.json", json);
    plan_env_ = std::make_unique<testutil::ScopedEnv>("TALVERO_FAKE_UV_PLAN",
                                                      (dir_ / "uv-plan.json").string());
  }
  // Does nothing when uv_plan() was not called, since resetting an empty pointer has no effect.
  void no_uv_plan() { plan_env_.reset(); }
  std::vector<Json> uv_calls() const { return json_lines(dir_ / "uv-calls.jsonl"); }
  std::vector<Json> asr_calls() const { return json_lines(dir_ / "asr-calls.jsonl"); }

  // Declared first and therefore destroyed last: the folder outlives the fixture and the guards
  // whose values point into it.
  testutil::TempDir dir_;
  InstallFixture fixture_;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
  // Declared after env_, so this guard ends before the one in env_ that covers the same variable.
  std::unique_ptr<testutil::ScopedEnv> plan_env_;
  PipelineSettings settings_;
  RecordingSink sink_;
};

}  // namespace talvero::bootwell::testing
