// The overlay grown for a message beside its pill and back, on the fake shell: which side it
// grows to, where the pill stays, the work area's bound, and its visibility meanwhile and after.
#include "talvero/shell/overlay_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/shell/overlay_tracker.h"
#include "window_test_app.h"

namespace talvero::shell {
namespace {

using platform::shell::PhysicalPosition;
using platform::shell::PhysicalSize;
using testing::monitor;

class OverlayMessageTest : public testing::WindowTestApp {
 protected:
  void SetUp() override {
    WindowTestApp::SetUp();
    fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 40), monitor(1920, 0, 2880, 1620, 1.5)});
    fake_->set_cursor({100, 100});
  }
  // The overlay at `place` at its own size, shown or not.
  void overlay_at(PhysicalPosition place, bool shown) {
    ASSERT_TRUE(window("overlay").set_position(place).ok());
    ASSERT_TRUE(window("overlay").set_size({52, 34}).ok());
    ASSERT_TRUE((shown ? window("overlay").show() : window("overlay").hide()).ok());
  }
  // The answer, or {"error": ...}.
  static Json answered(store::CommandResult r) { return r ? *r : Json{{"error", r.error()}}; }
  Json show(double width, double height) {
    return answered(overlay_message_show(app(), Json(width), Json(height), flags_));
  }
  Json hide(DictationReadings readings = {true, false}) {
    return answered(overlay_message_hide(app(), readings, flags_));
  }

  testing::TempDataRoot data_root_;
  WindowFlags flags_;
};

TEST_F(OverlayMessageTest, GrowsBesideThePillWhereTheWorkAreaHasRoomAndReturnsToItsPlace) {
  struct Case {
    const char* name;
    PhysicalPosition place;
    double width, height;
    std::string side;
    PhysicalPosition grown_place;
    PhysicalSize grown_size;
  };
  const Case cases[] = {
      // The default place at the bottom centre: to the right, 5 px up for 10 px more height.
      {"bottom centre", {934, 1006}, 300, 44, "right", {934, 1001}, {300, 44}},
      {"one line", {934, 1006}, 200, 34, "right", {934, 1006}, {200, 34}},
      // Too little room on the right: the pill stays at the right end of the grown window.
      {"near the right edge", {1800, 500}, 300, 34, "left", {1552, 500}, {300, 34}},
      // In the monitor's own pixels at its scale.
      {"scale 1.5", {3000, 800}, 300, 44, "right", {3000, 793}, {450, 66}},
      // Never smaller than the overlay, never wider than the work area.
      {"smaller than the pill", {934, 1006}, 10, 10, "right", {934, 1006}, {52, 34}},
      {"wider than the work area", {0, 500}, 5000, 34, "right", {0, 500}, {1920, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_at(c.place, true);
    EXPECT_EQ(show(c.width, c.height), (Json{{"side", c.side}}));
    EXPECT_TRUE(flags_.overlay_message.shown.load());
    EXPECT_EQ(state("overlay").position, c.grown_place);
    EXPECT_EQ(state("overlay").size, c.grown_size);
    EXPECT_TRUE(state("overlay").always_on_top);

    EXPECT_EQ(hide(), Json(nullptr));
    EXPECT_FALSE(flags_.overlay_message.shown.load());
    EXPECT_EQ(state("overlay").position, c.place);
    const bool on_hidpi = c.place.x >= 1920;
    EXPECT_EQ(state("overlay").size, (on_hidpi ? PhysicalSize{78, 51} : PhysicalSize{52, 34}));
  }
}

TEST_F(OverlayMessageTest, ANewerMessageGrowsFromThePlaceBeforeTheFirst) {
  overlay_at({934, 1006}, true);
  ASSERT_EQ(show(300, 44), (Json{{"side", "right"}}));
  EXPECT_EQ(show(200, 34), (Json{{"side", "right"}}));
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
  EXPECT_EQ(state("overlay").size, (PhysicalSize{200, 34}));
  ASSERT_EQ(hide(), Json(nullptr));
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
  // A second end changes nothing.
  fake_->clear_calls();
  EXPECT_EQ(hide(), Json(nullptr));
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(OverlayMessageTest, ShowsTheOverlayForTheMessageAndLeavesItsVisibilityToTheRuleAfter) {
  struct Case {
    const char* name;
    const char* settings;
    DictationReadings readings;
    bool shown_before;
    bool shown_during;
    bool shown_after;
  };
  const Case cases[] = {
      {"shown only while recording, at rest",
       R"({"overlay_show_only_while_recording": true})",
       {true, false},
       false,
       true,
       false},
      {"shown only while recording, a new recording runs",
       R"({"overlay_show_only_while_recording": true})",
       {true, true},
       false,
       true,
       true},
      {"before the model is ready, hidden", "{}", {false, false}, false, true, false},
      {"before the model is ready, shown", "{}", {false, false}, true, true, true},
      {"turned off", R"({"overlay_enabled": false})", {true, false}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_root_.write_settings(c.settings);
    overlay_at({934, 1006}, c.shown_before);
    const bool enabled = std::string(c.settings).find("false") == std::string::npos;
    EXPECT_EQ(show(300, 34), (enabled ? Json{{"side", "right"}} : Json(nullptr)));
    EXPECT_EQ(state("overlay").visible, c.shown_during);
    // The rule, applied while the message stands (a state event at rest), keeps it shown.
    sync_overlay_visibility(app(), c.readings, flags_);
    EXPECT_EQ(state("overlay").visible, c.shown_during);
    ASSERT_EQ(hide(c.readings), Json(nullptr));
    EXPECT_EQ(state("overlay").visible, c.shown_after);
  }
}

TEST_F(OverlayMessageTest, RefusesASizeThatIsNoPositiveNumberAndChangesNothing) {
  overlay_at({934, 1006}, true);
  fake_->clear_calls();
  for (const Json& bad : {Json("300"), Json(nullptr), Json(-1), Json(0)}) {
    EXPECT_EQ(overlay_message_show(app(), bad, Json(34), flags_).error(),
              Json("overlay_message_show needs a width and a height in pixels"))
        << bad;
  }
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_FALSE(flags_.overlay_message.shown.load());
}

TEST_F(OverlayMessageTest, TheTrackerLeavesTheGrownOverlayWhereItIsUntilTheMessageEnds) {
  overlay_at({934, 1006}, true);
  FakeClock clock;
  OverlayTracker tracker(app(), flags_, clock);
  tracker.step();  // placed on the cursor's monitor
  ASSERT_EQ(show(300, 34), (Json{{"side", "right"}}));
  fake_->set_cursor({3000, 800});
  tracker.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{934, 1006}));
  EXPECT_EQ(state("overlay").size, (PhysicalSize{300, 34}));
  ASSERT_EQ(hide(), Json(nullptr));
  tracker.step();
  EXPECT_EQ(state("overlay").position, (PhysicalPosition{1920 + 1401, 1620 - 51}));
}

}  // namespace
}  // namespace talvero::shell
