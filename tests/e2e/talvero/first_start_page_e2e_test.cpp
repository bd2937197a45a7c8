// A new user's first start through the main page, end to end: the real talvero on the web shell
// with empty data folders and the loopback install road, its main page in headless Chromium.
// The install panel's button starts the installation, the onboarding is walked meanwhile, the
// progress card runs to "Fertig", the panel hands over to the home view once the engine started
// inline, and the first dictation is pasted and listed in "Verlauf".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/dictation_desk.h"
#include "support/install_road.h"
#include "support/overlay_page.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

TEST(FirstStartPageE2e, TheInstallPanelsButtonLeadsToAFinishedDictation) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  testutil::TempDir dir;
  std::string why;
  auto desk = DictationDesk::open(dir.path() / "desk", &why);
  if (!desk) GTEST_SKIP() << why;
  InstallRoad road(dir.path() / "road");  // its nvidia-smi finds no driver
  desk->user().write_settings(Json{{"hotkey", kRecordHotkey}});
  ASSERT_TRUE(desk->start_talvero("", road.env())) << "talvero did not start serving";
  TalveroInstance& talvero = desk->talvero();
  auto log = [&] { return desk->user().session_log(); };

  const std::string said = "Guten Morgen. Hallo Welt.";
  OverlayPage page(talvero.page_url("index.html"), {"install", said}, "first_start_page.cjs");
  auto seen = page.next_json(360s);
  ASSERT_TRUE(seen) << "the page did not reach the home view after the setup\n" << log();
  EXPECT_EQ((*seen)["selected"], "CPU");
  EXPECT_EQ((*seen)["onboarding"], (Json{{"ok", true}, {"value", nullptr}}));
  // The bar runs forward only, to the end; the head note goes from running to done.
  const std::vector<int> bars = (*seen)["bars"].get<std::vector<int>>();
  ASSERT_FALSE(bars.empty());
  EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end())) << (*seen)["bars"];
  EXPECT_EQ(bars.back(), 100) << (*seen)["bars"];
  EXPECT_THAT((*seen)["heads"], Contains("Läuft"));
  EXPECT_EQ((*seen)["heads"].back(), "Fertig") << (*seen)["heads"];

  const Json state = talvero.invoke("package_state_load")["value"];
  EXPECT_EQ(state["active"], "cpu") << state;
  EXPECT_EQ(state["cpuInstalled"], true) << state;
  auto settings =
      parse_json_strict(testutil::read_file(desk->user().data_root() / "config/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["startup_onboarding_done"], true) << *settings;
  EXPECT_EQ((*settings)["hotkey"], kRecordHotkey) << *settings;

  // Opened only now: a stream left unread through the whole setup missed the dictation's events.
  auto events = talvero.events();
  ASSERT_TRUE(desk->dictate(*events, concat({silence_ms(200), tone_code(said), silence_ms(800)})))
      << "no recording began\n"
      << log();
  EXPECT_EQ(desk->target_says(60s), "pasted " + std::to_string(said.size())) << log();
  EXPECT_EQ(desk->pasted(), said);
  auto listed = page.next_json(60s);
  ASSERT_TRUE(listed) << "the dictation did not show in the history view\n" << log();
  EXPECT_EQ((*listed)["history"], said);
  EXPECT_EQ(talvero.quit(20s), 0);
}

}  // namespace
}  // namespace talvero::e2e
