// The overlay page that talvero itself serves, in headless Chromium with the real bridge: the
// page's own drag of the movable overlay saves the new place through settings_patch into the
// settings file, and a press that moves it less than 3 pixels is a click that shows the main
// window. (How the page follows the dictation's runtime:state is in dictation_e2e_test.cpp: only
// a running engine sends those once the page is open.) The main page of a fresh data folder
// shows the install panel with the PC's real system profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "support/overlay_page.h"
#include "support/talvero_instance.h"
#include "support/test_user_folders.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;

struct DragCase {
  const char* name;
  int dx;
  int dy;
  bool moved;
};

// Test names and ctest's list show the case's name.
void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class OverlayDragE2e : public ::testing::TestWithParam<DragCase> {};

TEST_P(OverlayDragE2e, ThePagesDragReachesTheSettingsFileOrTogglesTheMainWindow) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  const DragCase& c = GetParam();
  testutil::TempDir dir;
  TestUserFolders user(dir.path());
  user.write_settings(Json{{"overlay_freely_movable", true}});
  auto talvero = TalveroInstance::start(user.data_root(), user.env());
  ASSERT_TRUE(talvero) << "talvero did not start serving";

  OverlayPage page(talvero->page_url("overlay.html"),
                   {"drag", std::to_string(c.dx), std::to_string(c.dy)});
  auto seen = page.next_json(60s);
  ASSERT_TRUE(seen) << "the page's press did not end";
  EXPECT_EQ((*seen)["ops"], (Json{"outer_position", "start_dragging", "outer_position"}));
  // The window itself stays put (only the stand-in window manager moved it), where the page
  // saw it before the drag.
  const Json start = talvero->window_op("overlay", "outer_position")["value"];
  ASSERT_TRUE(start.contains("x")) << start;
  EXPECT_EQ((*seen)["positions"][0], start);

  const Json settings = talvero->invoke("settings_load")["value"];
  const bool main_visible = talvero->window_op("main", "state")["value"]["visible"] == true;
  if (c.moved) {
    EXPECT_EQ(settings["overlay_position_x"], start["x"].get<int>() + c.dx);
    EXPECT_EQ(settings["overlay_position_y"], start["y"].get<int>() + c.dy);
    EXPECT_FALSE(main_visible);
  } else {
    EXPECT_EQ(settings["overlay_position_x"], nullptr);
    EXPECT_EQ(settings["overlay_position_y"], nullptr);
    EXPECT_TRUE(main_visible);
  }
  EXPECT_EQ(settings["overlay_freely_movable"], true);
  EXPECT_EQ(talvero->quit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Drags, OverlayDragE2e,
                         ::testing::Values(DragCase{"MovedAway", 37, -12, true},
                                           DragCase{"ByTwoPixels", 2, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no package installed, the main page shows the install panel with this PC's own profile.
TEST(MainPageInstallE2e, TheInstallPanelOfAFreshDataFolderShowsTheRealSystemProfile) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  testutil::TempDir dir;
  TestUserFolders user(dir.path());
  auto talvero = TalveroInstance::start(user.data_root(), user.env());
  ASSERT_TRUE(talvero) << "talvero did not start serving";
  const Json profile = talvero->invoke("system_profile")["value"];
  ASSERT_TRUE(profile.is_object()) << profile;

  OverlayPage page(talvero->page_url("index.html"), {"install"}, "main_page.cjs");
  auto seen = page.next_json(60s);
  ASSERT_TRUE(seen) << "the install panel did not finish its PC check";
  EXPECT_EQ((*seen)["note"], 0) << "the PC check failed";
  const Json& facts = (*seen)["facts"];
  ASSERT_EQ(facts.size(), 4u) << facts;
  const double ram = profile["totalRamGb"].is_number() ? profile["totalRamGb"].get<double>() : 0;
  EXPECT_EQ(facts[0], ram > 0 ? std::to_string(std::lround(ram)) + " GB" : "—");
  if (profile["cpuLogicalCores"].is_number()) {
    EXPECT_THAT(
        facts[2].get<std::string>(),
        ::testing::HasSubstr(std::to_string(profile["cpuLogicalCores"].get<int>()) + " Kerne"));
  }
  const Json& gpus = profile["gpuNames"];
  if (!gpus.is_array() || gpus.empty()) {
    EXPECT_EQ(facts[1], "Keine dedizierte Grafik");
  } else {
    EXPECT_THAT(facts[1].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
  }
  // The free space is read again for the page; other writers on this disk may move it a little.
  if (profile["freeDiskGb"].is_number() && profile["freeDiskGb"].get<double>() > 0) {
    const std::string free = facts[3].get<std::string>();
    ASSERT_THAT(free, ::testing::EndsWith(" GB"));
    EXPECT_NEAR(std::stod(free), profile["freeDiskGb"].get<double>(), 2.0);
  } else {
    EXPECT_EQ(facts[3], "—");
  }
  // Without an Nvidia card the GPU package is blocked, so the CPU is chosen.
  if (profile["hasNvidiaGpu"] != true) {
    EXPECT_EQ((*seen)["selected"], "CPU");
  }
  EXPECT_EQ(talvero->quit(20s), 0);
}

}  // namespace
}  // namespace talvero::e2e
