// The install thread's surroundings for tests: a fake shell whose events are read back, private
// data and local folders with an open session log, a stand-in pipeline and an engine that
// fails, never gets ready, or gets ready after some polls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell_app.h"
#include "talvero/setup/install/install_run.h"
#include "talvero/store/session_log.h"

namespace talvero::setup::testing {

class FakeEngine : public EngineStarter {
 public:
  bool running = false;
  bool corrections = true;
  std::optional<std::string> start_error;
  std::optional<int> ready_after;  // polls; none: never ready
  std::optional<std::string> status_error;
  int starts = 0;
  int polls = 0;
  std::optional<std::string> recorded_error;

  bool engine_running() override { return running; }
  bool has_correction_state() override { return corrections; }
  Status<std::string> start_engine() override {
    ++starts;
    if (start_error) return err(*start_error);
    return Unit{};
  }
  void set_start_error(std::string_view message) override { recorded_error = message; }
  StartStatus read_start_status() override {
    ++polls;
    if (status_error) return {false, status_error};
    return {ready_after && polls > *ready_after, std::nullopt};
  }
};

using platform::shell::FakeShellApp;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : data_env_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()),
        local_env_("LOCALAPPDATA", (dir_ / "local").string()) {
    store::close_session_log();
    store::open_session_log({.redirect_standard_streams = false});
  }
  ~InstallTest() override { store::close_session_log(); }

  platform::shell::App app() { return shell_.app(); }

  // The events of that name since the last `forget_events`.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    auto all = shell_.fake.events();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].event == name) out.push_back(all[i].payload);
    }
    return out;
  }
  void forget_events() { seen_ = shell_.fake.events().size(); }

  std::string session_log() {
    auto path = store::session_log_path();
    return path ? testutil::read_file(*path) : "";
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv data_env_, local_env_;
  FakeShellApp shell_;
  std::shared_ptr<InstallState> state_ = std::make_shared<InstallState>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  FakeClock clock_;
  std::size_t seen_ = 0;
};

}  // namespace talvero::setup::testing
