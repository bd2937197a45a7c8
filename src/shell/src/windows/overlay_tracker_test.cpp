// The overlay tracker on a fake clock, the visibility rule and the settings patch's overlay
// effects, on the fake shell.
#include "talvero/shell/overlay_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "talvero/shell/overlay_visibility.h"
#include "talvero/shell/settings_effects.h"
#include "talvero/store/settings.h"
#include "window_test_app.h"

namespace talvero::shell {
namespace {

using platform::shell::PhysicalPosition;
using platform::shell::PhysicalSize;
using ::testing::ElementsAre;
using testing::monitor;
using namespace std::chrono_literals;

class OverlayTrackerTest : public testing::WindowTestApp {
 protected:
  // The base SetUp() must run first because it creates fake_. The tests start with the cursor on
  // the left monitor, at scale 1 with a 40 px bar; the right one has scale 1.5 and no bar.
  void SetUp() override {
    WindowTestApp::SetUp();
    fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 40), monitor(1920, 0, 2880, 1620, 1.5)});
    fake_->set_cursor({100, 100});
    fake_->clear_calls();
  }
  // Called by the tests and not in SetUp(), so that windows, flags and failures can be set first.
  // The tracker also sees changes made to flags_ between steps.
  OverlayTracker tracker() { return OverlayTracker(app(), flags_, clock_); }
  // Counts successful calls only, as the fake does not record a call that was made to fail.
  long topmost_calls() {
    auto calls = fake_->calls();
    return std::count(calls.begin(), calls.end(), "set_always_on_top overlay true");
  }

  FakeClock clock_;
  WindowFlags flags_;
};

TEST_F(OverlayTrackerTest, FollowsTheCursorToEachMonitorOnceEveryQuarterSecond) {
  auto t = tracker();
  MonoTime start = clock_.mono_now();
  t.step();
  // A step waits a quarter of a second on the fake clock, so the five steps of this test add up to
  // the 1250 ms checked at its end.
  EXPECT_EQ(clock_.mono_now() - start, 250ms);
  // x is (1920 - 52) / 2 = 934 and y is 1080 - 40 - 34 = 1006. The move comes before the size,
  // which is scaled by the monitor the window is on.
  EXPECT_THAT(fake_->calls(), ElementsAre("set_position overlay 934,1006", "set_size overlay 52x34",
                                          "set_always_on_top overlay true"));

  fake_->clear_calls();
  t.step();
  t.step();
  // While the monitor under the cursor stays the same, the overlay must not be placed again each
  // round.
  EXPECT_TRUE(fake_->calls().empty());

  fake_->set_cursor({3000, 800});
  t.step();
  // At scale 1.5 the overlay measures 78x51 physical pixels, so x is 1920 + (2880 - 78) / 2 and y
  // is 1620 - 51.
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{1920 + 1401, 1620 - 51}));
  EXPECT_EQ(state("overlay").size, (PhysicalSize{78, 51}));

  fake_->set_cursor({10, 10});
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
  EXPECT_EQ(state("overlay").size, (PhysicalSize{52, 34}));
  EXPECT_EQ(clock_.mono_now() - start, 1250ms);
}

TEST_F(OverlayTrackerTest, APanelThatComesLaterMovesTheOverlayOutOfItsWay) {
  fake_->set_monitors({monitor(0, 0, 1366, 768, 1.0, 0)});
  auto t = tracker();
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{657, 734}));
  // Cursor and monitor bounds stay the same and only the work area shrinks, so comparing bounds
  // alone would miss the change. y goes from 768 - 34 = 734 to 738 - 34 = 704.
  fake_->set_monitors({monitor(0, 0, 1366, 768, 1.0, 30)});
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{657, 704}));
}

TEST_F(OverlayTrackerTest, LeavesAFreelyMovableOverlayAlone) {
  flags_.overlay_freely_movable = true;
  auto t = tracker();
  // Four rounds take one second, too short for the timed topmost refresh to appear among the
  // calls.
  for (int i = 0; i < 4; ++i) t.step();
  EXPECT_TRUE(fake_->calls().empty());
  flags_.overlay_freely_movable = false;
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
}

TEST_F(OverlayTrackerTest, AFailedPlacementIsRetriedOnlyOnAnotherMonitor) {
  fake_->fail("set_position", "move refused", "overlay");
  auto t = tracker();
  ::testing::internal::CaptureStderr();
  t.step();
  // This round is on the same monitor and must add no second message, or a window that refuses to
  // move would print four times a second.
  t.step();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[overlay] tracker reposition failed: window op failed: move refused\n");
  fake_->clear_failures();
  t.step();
  // The monitor counts as handled even though its placement failed and the cause is gone. The
  // cursor's change to the right monitor brings the next attempt.
  EXPECT_TRUE(fake_->calls().empty());
  fake_->set_cursor({3000, 800});
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{3321, 1569}));
}

TEST_F(OverlayTrackerTest, AFailedMonitorLookupIsSilentAndTriedNextRound) {
  fake_->fail("monitors", "no display");
  auto t = tracker();
  ::testing::internal::CaptureStderr();
  t.step();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fake_->calls().empty());
  fake_->clear_failures();
  // A failed lookup leaves no monitor to remember, so this round places the overlay without any
  // cursor movement.
  t.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
}

TEST_F(OverlayTrackerTest, RefreshesAlwaysOnTopOnceFifteenSecondsHavePassed) {
  // A placement raises the overlay too. With this flag set none is made, so topmost_calls() counts
  // the timed refresh alone.
  flags_.overlay_freely_movable = true;
  auto t = tracker();
  for (int i = 0; i < 59; ++i) t.step();  // 14.75 s
  EXPECT_EQ(topmost_calls(), 0);
  t.step();  // 15 s
  EXPECT_EQ(topmost_calls(), 1);
  // The period starts anew at the refresh: these rounds end at 29.75 s, and the one after them
  // reaches 30 s and tries again.
  for (int i = 0; i < 59; ++i) t.step();
  EXPECT_EQ(topmost_calls(), 1);
  fake_->fail("set_always_on_top", "not allowed", "overlay");
  ::testing::internal::CaptureStderr();
  t.step();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[overlay] topmost refresh failed: not allowed\n");
}

TEST_F(OverlayTrackerTest, WaitsWhileThereIsNoOverlay) {
  build({}, {"main"});
  auto t = tracker();
  MonoTime start = clock_.mono_now();
  // 80 rounds of 250 ms are 20 s, which takes in the fifteen-second refresh as well. The wait must
  // happen even without an overlay, or a caller stepping in a loop would spin.
  for (int i = 0; i < 80; ++i) t.step();
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_EQ(clock_.mono_now() - start, 20s);
}

// One row of the table below. The readings are written as model ready, then dictation busy.
struct VisibilityCase {
  const char* name;
  const char* settings;  // settings.json, "" for none
  DictationReadings readings;
  bool visible_before;
  bool visible_after;
};

class OverlayVisibilityTest : public testing::WindowTestApp {
 protected:
  testing::TempDataRoot data_root_;
};

TEST_F(OverlayVisibilityTest, FollowsTheSettingsOnceTheModelIsReady) {
  const VisibilityCase cases[] = {
      {"model not ready keeps hidden", "", {false, false}, false, false},
      {"model not ready keeps shown", R"({"overlay_enabled": false})", {false, true}, true, true},
      {"defaults show", "", {true, false}, false, true},
      {"disabled hides", R"({"overlay_enabled": false})", {true, true}, true, false},
      {"recording only, idle",
       R"({"overlay_show_only_while_recording": true})",
       {true, false},
       true,
       false},
      {"recording only, busy",
       R"({"overlay_show_only_while_recording": true})",
       {true, true},
       false,
       true},
      {"unreadable settings read as defaults", "{broken", {true, false}, false, true},
  };
  for (const auto& c : cases) {
    // A new shell hides the overlay again for each row. The data root outlives it, so the settings
    // file has to be rewritten too.
    build({});
    data_root_.write_settings(*c.settings ? c.settings : "{}");
    if (c.visible_before) {
      ASSERT_TRUE(window("overlay").show().ok());
    }
    fake_->clear_calls();
    sync_overlay_visibility(app(), c.readings);
    EXPECT_EQ(state("overlay").visible, c.visible_after) << c.name;
    // Where nothing is to change, not even a redundant show or hide may reach the window.
    if (c.visible_before == c.visible_after) {
      EXPECT_TRUE(fake_->calls().empty()) << c.name;
    }
  }
}

TEST_F(OverlayVisibilityTest, AnUnknownVisibilitySetsTheWantedOneAndFailuresArePrinted) {
  // When the visibility cannot be read, the sync assumes the opposite of what is wanted, so the
  // show is made and not skipped.
  fake_->fail("is_visible", "unknown", "overlay");
  sync_overlay_visibility(app(), {true, false});
  EXPECT_THAT(fake_->calls(), ElementsAre("show overlay"));

  fake_->clear_failures();
  ASSERT_TRUE(window("overlay").hide().ok());
  fake_->fail("show", "show refused", "overlay");
  ::testing::internal::CaptureStderr();
  sync_overlay_visibility(app(), {true, false});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[overlay] visibility sync failed: show refused\n");

  build({}, {"main"});
  sync_overlay_visibility(app(), {true, false});
  EXPECT_TRUE(fake_->calls().empty());
}

class SettingsEffectsTest : public testing::WindowTestApp {
 protected:
  void SetUp() override {
    WindowTestApp::SetUp();
    // The lambda reads readings_ at the time of the call, so a test can change the engine's state
    // between two patches. The effects need app(), which exists only after the base SetUp(), hence
    // the optional.
    effects_.emplace(
        app(), [this] { return readings_; }, flags_);
  }
  store::CommandResult patch(const char* json) {
    return store::settings_patch(Json::parse(json), *effects_);
  }
  testing::TempDataRoot data_root_;
  WindowFlags flags_;
  DictationReadings readings_{true, false};
  // Declared last so that it is destroyed before the flags_ and readings_ it works on.
  std::optional<ShellSettingsEffects> effects_;
};

TEST_F(SettingsEffectsTest, FreelyMovableRestoresTheSavedPositionAndOffPlacesByDefault) {
  ASSERT_TRUE(patch(R"({"overlay_position_x": 300, "overlay_position_y": 200})").ok());
  // Saving a position while the overlay is not freely movable moves nothing.
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{0, 0}));

  ASSERT_TRUE(patch(R"({"overlay_freely_movable": true})").ok());
  EXPECT_TRUE(flags_.overlay_freely_movable);
  // This patch carries no position, so the one stored by the patch before it is used.
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{300, 200}));
  EXPECT_TRUE(state("overlay").visible);
  auto events = fake_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "overlay:settings-changed");
  EXPECT_EQ(events.back().payload.dump(),
            R"({"freelyMovable":true,"showOnlyWhileRecording":false})");

  ASSERT_TRUE(patch(R"({"overlay_freely_movable": false})").ok());
  EXPECT_FALSE(flags_.overlay_freely_movable);
  // No bar is set up here, so y is 1080 - 34 = 1046.
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1046}));
}

TEST_F(SettingsEffectsTest, ASavedPositionOnNoMonitorLeavesTheOverlayWithoutAnError) {
  ASSERT_TRUE(window("overlay").set_position(PhysicalPosition{40, 40}).ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      patch(
          R"({"overlay_freely_movable": true, "overlay_position_x": 9000, "overlay_position_y": 0})")
          .ok());
  // A saved position beyond the monitors is an ordinary outcome and not a failure, so the patch
  // succeeds and nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{40, 40}));

  fake_->fail("monitors", "no display");
  EXPECT_EQ(effects_->restore_overlay_position(1, 1).error(),
            "monitor lookup failed: monitors: no display");
}

TEST_F(SettingsEffectsTest, TheVisibilityUsesTheEngineReadings) {
  readings_ = {false, false};
  ASSERT_TRUE(patch(R"({"overlay_enabled": true})").ok());
  EXPECT_FALSE(state("overlay").visible);
  readings_ = {true, false};
  // Patching the same value again still syncs the visibility, now with the model ready.
  ASSERT_TRUE(patch(R"({"overlay_enabled": true})").ok());
  EXPECT_TRUE(state("overlay").visible);

  // Without a reader nothing reports the model as ready, so the hidden overlay stays hidden
  // although the settings want it shown.
  ShellSettingsEffects without_engine(app(), {}, flags_);
  ASSERT_TRUE(window("overlay").hide().ok());
  without_engine.sync_overlay_visibility();
  EXPECT_FALSE(state("overlay").visible);
}

}  // namespace
}  // namespace talvero::shell
