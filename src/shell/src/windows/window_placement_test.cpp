// Overlay placement on the fake shell: the default place in physical pixels on monitors of any
// scale, the saved position, the fallback without monitors, and the monitor under the cursor.
#include "talvero/shell/window_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "window_test_app.h"

namespace talvero::shell {
namespace {

using platform::shell::CursorPosition;
using platform::shell::PhysicalSize;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::monitor;

// One monitor and the place expected on it; the name is printed when the row fails.
struct PlacementCase {
  const char* name;
  Monitor monitor;
  PhysicalPosition expected;
};

TEST(OverlayDefaultPosition, BottomCentreOfTheWorkAreaInTheMonitorsPhysicalPixels) {
  // The last row worked through: at scale 2 the overlay measures 104x68, so x is -3840 + (3840 -
  // 104) / 2 = -1972 and y is -2160 + 2160 - 68 = -68. Negative origins must be added like any
  // others.
  const PlacementCase cases[] = {
      // A 1920x1080 monitor whose taskbar takes 40 px: (934, 1006) logical at scale 1.
      {"scale 1 with taskbar", monitor(0, 0, 1920, 1080, 1.0, 40), {934, 1006}},
      // Work area 1920x1040 at scale 1.5: (614, 659.33...) logical, that is (921, 989) physical.
      {"scale 1.5", monitor(0, 0, 1920, 1080, 1.5, 40), {921, 989}},
      // Right of a scale-1 monitor: centred on its own work area, whatever lies left of it.
      {"scale 1.5 at an offset", monitor(1920, 0, 2880, 1620, 1.5, 60), {3321, 1509}},
      // Halves round away from zero: 1247.5 and 1349.5.
      {"scale 1.25 rounding", monitor(0, 0, 2560, 1440, 1.25, 48), {1248, 1350}},
      {"scale 2 above and left of the origin",
       monitor(-3840, -2160, 3840, 2160, 2.0),
       {-1972, -68}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_default_position(c.monitor), c.expected) << c.name;
  }
}

TEST(OverlayDefaultPosition, MatchesTheLogicalFormulaOnASingleMonitor) {
  Monitor m = monitor(0, 0, 1920, 1080, 1.5, 40);
  PhysicalPosition p = overlay_default_position(m);
  // 614 is (1920 / 1.5 - 52) / 2, and 693.333 is the work area's height 1040 / 1.5. The tolerance
  // of half a logical pixel allows for the rounding to whole physical pixels.
  EXPECT_NEAR(p.x / 1.5, 614.0, 0.5);
  EXPECT_NEAR(p.y / 1.5, 693.333 - 34, 0.5);
}

class OverlayPlacementTest : public testing::WindowTestApp {};

TEST_F(OverlayPlacementTest, PlacesOnTheCursorsMonitorAtItsScaleFromAMonitorOfAnotherScale) {
  fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 40), monitor(1920, 0, 2880, 1620, 1.5, 60)});
  // The cursor is on the scale-1.5 monitor while the overlay is still on the other one. A size set
  // before the move would come out as 52x34 and not 78x51.
  fake_->set_cursor({2500, 300});
  ASSERT_TRUE(place_overlay_default(window("overlay")).ok());
  auto s = state("overlay");
  EXPECT_EQ(s.position, (PhysicalPosition{3321, 1509}));
  EXPECT_EQ(s.size, (PhysicalSize{78, 51}));
  EXPECT_TRUE(s.always_on_top);
  // Centred on the work area, and its bottom on the work area's bottom edge.
  EXPECT_EQ(s.position.x + s.size.width / 2, 1920 + 2880 / 2);
  // The work area ends at 1620 - 60 = 1560, which is 1509 + 51.
  EXPECT_EQ(s.position.y + s.size.height, 1560u);

  // And back onto the scale-1 monitor: its own size and place there.
  fake_->set_cursor({100, 100});
  ASSERT_TRUE(place_overlay_default(window("overlay")).ok());
  s = state("overlay");
  EXPECT_EQ(s.position, (PhysicalPosition{934, 1006}));
  EXPECT_EQ(s.size, (PhysicalSize{52, 34}));
}

TEST_F(OverlayPlacementTest, WithoutMonitorsFallsBackToTwentyTwentyLogical) {
  // No monitor means no scale factor, so the fallback position is given in logical units and left
  // to the shell to convert.
  fake_->set_monitors({});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(place_overlay_default(window("overlay")).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[overlay] monitor fallback used: no monitors found\n");
  EXPECT_THAT(fake_->calls(),
              ElementsAre("set_position overlay logical 20,20", "set_size overlay 52x34",
                          "set_always_on_top overlay true"));

  fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0)});
  // A failed lookup takes the same fallback as an empty list, even though a monitor is set; only
  // the printed reason differs.
  fake_->fail("monitors", "display gone");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(place_overlay_default(window("overlay")).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[overlay] monitor fallback used: monitors: display gone\n");
}

TEST_F(OverlayPlacementTest, AFailingWindowOperationStopsThePlacementWithItsText) {
  fake_->fail("set_size", "size refused", "overlay");
  auto r = place_overlay_default(window("overlay"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "window op failed: size refused");
  // The move was made before the size was refused. It is not taken back, and the topmost call is
  // no longer tried.
  EXPECT_THAT(fake_->calls(), ElementsAre("set_position overlay 934,1046"));
}

TEST_F(OverlayPlacementTest, RestoresASavedPositionOnlyWhenItOverlapsAMonitor) {
  fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1920, 1080, 1.0)});
  // x = 2000 lies on the second monitor only, so the search must go past the first one.
  auto on = restore_overlay_position(window("overlay"), 2000, 500);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  // Unlike the default placement, a restore sets no size.
  EXPECT_THAT(fake_->calls(),
              ElementsAre("set_position overlay 2000,500", "set_always_on_top overlay true"));

  fake_->clear_calls();
  // A monitor that has since been removed, and a rectangle that only touches the left edge.
  for (auto [x, y] : {std::pair{5000, 500}, std::pair{-52, 500}, std::pair{100, -34}}) {
    // With a size of 52x34, x = -52 ends exactly at 0 and so does y = -34. Touching an edge is not
    // an overlap, so the answer is false and not an error.
    auto off = restore_overlay_position(window("overlay"), x, y);
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off) << x << "," << y;
  }
  EXPECT_TRUE(fake_->calls().empty());
  // One pixel further right, -51 + 52 = 1 covers a single column of the monitor, and that is
  // enough.
  auto overhanging = restore_overlay_position(window("overlay"), -51, 500);
  EXPECT_TRUE(overhanging.ok() && *overhanging);
}

TEST_F(OverlayPlacementTest, RestoreReportsMonitorAndWindowFailures) {
  fake_->fail("monitors", "no display");
  auto lookup = restore_overlay_position(window("overlay"), 10, 10);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error(),
            (OverlayError{OverlayError::Kind::kMonitorLookup, "monitors: no display"}));
  // The message names the lookup that failed, and text() puts the prefix for the kind in front of
  // it.
  EXPECT_EQ(lookup.error().text(), "monitor lookup failed: monitors: no display");

  fake_->clear_failures();
  fake_->fail("set_always_on_top", "not allowed", "overlay");
  // The position is on a monitor and the move succeeds, but a refused topmost call still turns the
  // whole restore into an error.
  auto op = restore_overlay_position(window("overlay"), 10, 10);
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().text(), "window op failed: not allowed");
}

TEST_F(OverlayPlacementTest, RestoreWithoutAnOuterSizeUsesTheOverlaysFixedSize) {
  // Widened to 100, the overlay reaches from -52 to 48 and overlaps the monitor. Once its outer
  // size cannot be read, the fixed width of 52 applies and the same x only touches the edge.
  ASSERT_TRUE(window("overlay").set_size({100, 34}).ok());
  auto wide = restore_overlay_position(window("overlay"), -52, 0);
  EXPECT_TRUE(wide.ok() && *wide);
  fake_->fail("outer_size", "unknown", "overlay");
  auto touching = restore_overlay_position(window("overlay"), -52, 0);
  EXPECT_TRUE(touching.ok() && !*touching);
  auto inside = restore_overlay_position(window("overlay"), -51, 0);
  EXPECT_TRUE(inside.ok() && *inside);
}

TEST_F(OverlayPlacementTest, MonitorUnderCursorTakesTheContainingMonitorElseTheFirst) {
  Monitor right = monitor(1920, 0, 1920, 1080, 1.0);
  Monitor origin = monitor(0, 0, 1920, 1080, 1.0);
  Monitor left = monitor(-1920, 0, 1920, 1080, 1.0);
  // The monitor at the origin is deliberately not the first, so a fall back to the first one
  // cannot be mistaken for a hit at the origin.
  fake_->set_monitors({right, origin, left});
  // A cursor that is not a number counts as 0 and so lands on the origin monitor. 1e12 is held at
  // the integer limit, which lies on no monitor, and gives the first.
  const struct {
    CursorPosition cursor;
    Monitor expected;
  } cases[] = {
      {{2000, 10}, right},         {{1919.9, 1079.9}, origin}, {{-1, 0}, left},
      {{-0.5, 0}, origin},                                // rounded toward zero
      {{std::nan(""), 5}, origin}, {{100, 5000}, right},  // on no monitor: the first
      {{1e12, 0}, right},
  };
  for (const auto& c : cases) {
    fake_->set_cursor(c.cursor);
    auto m = monitor_under_cursor(app());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, c.expected) << c.cursor.x << "," << c.cursor.y;
  }
  fake_->set_cursor({10, 10});
  fake_->fail("cursor", "no pointer");
  // The cursor was set on the origin monitor, so getting the first one shows that the position was
  // not used.
  EXPECT_EQ(monitor_under_cursor(app()).value(), right);
}

TEST_F(OverlayPlacementTest, MonitorUnderCursorErrors) {
  fake_->set_monitors({});
  EXPECT_EQ(monitor_under_cursor(app()).error(), "no monitors found");
  fake_->fail("monitors", "no display");
  // The list is still empty here, but a failed lookup is checked first and its own text is
  // reported.
  EXPECT_EQ(monitor_under_cursor(app()).error(), "monitors: no display");
}

TEST_F(OverlayPlacementTest, MonitorBoundsSaturateAtTheIntegerLimit) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  Monitor first = monitor(0, 0, 1920, 1080, 1.0);
  // This monitor's right edge, kMax - 100 + 1000, does not fit in 32 bits. It is held at kMax and
  // does not wrap to a negative number, so a cursor at kMax - 50 is still inside.
  Monitor edge = monitor(kMax - 100, 0, 1000, 1080, 1.0);
  fake_->set_monitors({first, edge});
  fake_->set_cursor({static_cast<double>(kMax) - 50, 10});
  EXPECT_EQ(monitor_under_cursor(app()).value(), edge);
  fake_->set_cursor({1e12, 10});  // saturates to the limit, which the saturated right edge excludes
  EXPECT_EQ(monitor_under_cursor(app()).value(), first);
}

}  // namespace
}  // namespace talvero::shell
