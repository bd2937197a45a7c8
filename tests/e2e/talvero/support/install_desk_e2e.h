// InstallDeskE2e: the real talvero on a desktop of its own (DictationDesk) with the loopback
// install hosts (InstallRoad), for tests of the install road: a user whose record hotkey is set,
// talvero started when the test asks, and a cpu install followed to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/dictation_desk.h"
#include "support/install_events.h"
#include "support/install_road.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {

class InstallDeskE2e : public ::testing::Test {
 protected:
  // The whole installation under the sanitizers, with the stand-in uv's venv and wheels.
  static constexpr std::chrono::seconds kInstallLimit{240};

  void SetUp() override {
    std::string why;
    desk_ = DictationDesk::open(dir_ / "desk", &why);
    if (!desk_) GTEST_SKIP() << why;
    road_ = std::make_unique<InstallRoad>(dir_ / "road");
    desk_->user().write_settings(Json{{"hotkey", kRecordHotkey}});
  }

  // Starts talvero with the road's hosts and `extra` in its environment.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = road_->env();
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_TRUE(desk_->start_talvero("", env)) << "talvero did not start serving";
    events_ = talvero().events();
  }
  TalveroInstance& talvero() { return desk_->talvero(); }
  std::string log() const { return desk_->user().session_log(); }
  std::filesystem::path local_root() const { return desk_->user().local_root(); }
  RunEvents install_cpu() {
    EXPECT_EQ(talvero().invoke("package_install_start", {{"profile", "cpu"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    return follow_run(*events_, kInstallLimit);
  }

  testutil::TempDir dir_;
  std::unique_ptr<DictationDesk> desk_;
  std::unique_ptr<InstallRoad> road_;
  std::unique_ptr<testing::EventStream> events_;
};

}  // namespace talvero::e2e
