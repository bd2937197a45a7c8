/*
 * Exercises the window records on two monitors side by side, scaled 1.5 and 1.0, and logs the
 * focus events they report. The monitor callback reads the fixture's list at each call, so a test
 * can swap the layout before it creates windows. Expected sizes and positions are physical pixels.
 */
#include "talvero/platform/shell/window_records.h"

#include <gtest/gtest.h>

#include "test_windows.h"

namespace talvero::platform::shell {
namespace {

// Monitors sit at y 0, so x alone places them next to each other.
Monitor monitor(std::int32_t x, std::uint32_t w, std::uint32_t h, double scale) {
  return Monitor{std::nullopt, {w, h}, {x, 0}, {x, 0}, {w, h - 40}, scale};
}

class WindowRecordsTest : public ::testing::Test {
 protected:
  // Both callbacks reach into the fixture through this. records_ is declared last, so the members
  // they use are built before it and destroyed after it. Moves and resizes are not logged, which
  // keeps seen_ to focus changes.
  WindowRecordsTest()
      : records_([this] { return monitors_; },
                 [this](const std::string& label, const WindowEvent& e) {
                   if (e.kind == WindowEvent::Kind::kFocused) {
                     seen_.push_back(label + (e.focused ? " +focus" : " -focus"));
                   }
                 }) {}
  std::vector<Monitor> monitors_{monitor(0, 2880, 1620, 1.5), monitor(2880, 1920, 1080, 1.0)};
  std::vector<std::string> seen_;
  WindowRecords records_;
};

TEST_F(WindowRecordsTest, CreatesHiddenWindowsScaledForTheFirstMonitor) {
  records_.create({win("main", {1180, 760}, true), win("overlay", {52, 34})});
  EXPECT_EQ(records_.labels(), (std::vector<std::string>{"main", "overlay"}));
  auto main = records_.state("main").value();
  EXPECT_FALSE(main.visible);
  // 1180 by 760 at scale 1.5. Centred on 2880 by 1620, that leaves (2880 - 1770) / 2 = 555 and
  // (1620 - 1140) / 2 = 240.
  EXPECT_EQ(main.size, (PhysicalSize{1770, 1140}));
  EXPECT_EQ(main.position, (PhysicalPosition{555, 240}));
  EXPECT_EQ(records_.state("overlay")->size, (PhysicalSize{78, 51}));
}

TEST_F(WindowRecordsTest, OneWindowHoldsTheFocusAndHidingOrMinimisingDropsIt) {
  records_.create({win("main"), win("correction")});
  ASSERT_TRUE(records_.set_focus("main").ok());
  ASSERT_TRUE(records_.set_focus("correction").ok());
  EXPECT_FALSE(records_.state("main")->focused);
  ASSERT_TRUE(records_.minimize("correction").ok());
  EXPECT_TRUE(records_.state("correction")->minimized);
  EXPECT_FALSE(records_.state("correction")->focused);
  ASSERT_TRUE(records_.set_focus("main").ok());
  ASSERT_TRUE(records_.hide("main").ok());
  // Moving the focus gives a loss and then a gain. Minimizing has already taken it from
  // "correction", so the next gain of "main" has no loss before it.
  EXPECT_EQ(seen_, (std::vector<std::string>{"main +focus", "main -focus", "correction +focus",
                                             "correction -focus", "main +focus", "main -focus"}));
}

TEST_F(WindowRecordsTest, LogicalValuesUseTheScaleOfTheMonitorHoldingTheWindow) {
  records_.create({win("overlay", {52, 34})});
  // At 78 pixels wide the window's centre is now x 3039, on the second monitor, which starts at
  // 2880.
  ASSERT_TRUE(records_.set_position("overlay", PhysicalPosition{3000, 100}).ok());
  EXPECT_EQ(records_.scale_factor("overlay").value(), 1.0);
  ASSERT_TRUE(records_.set_size("overlay", LogicalSize{52, 34}).ok());
  EXPECT_EQ(records_.state("overlay")->size, (PhysicalSize{52, 34}));
  ASSERT_TRUE(records_.set_position("overlay", PhysicalPosition{100, 100}).ok());
  // Back on the first monitor the scale is 1.5 again: 614 gives 921, and 659.33 gives 988.995,
  // which rounds to 989.
  ASSERT_TRUE(records_.set_position("overlay", LogicalPosition{614, 659.33}).ok());
  EXPECT_EQ(records_.state("overlay")->position, (PhysicalPosition{921, 989}));
}

TEST_F(WindowRecordsTest, SizesKeepTheMinimum) {
  monitors_ = {monitor(0, 1920, 1080, 1.0)};
  WindowConfig main = win("main", {1180, 760});
  main.min_size = LogicalSize{960, 640};
  records_.create({main});
  // The width is raised from 100 to the minimum of 960, while 700 already exceeds 640 and stays.
  ASSERT_TRUE(records_.set_size("main", LogicalSize{100, 700}).ok());
  EXPECT_EQ(records_.state("main")->size, (PhysicalSize{960, 700}));
}

TEST_F(WindowRecordsTest, UnknownWindowsFailEveryOperation) {
  records_.create({win("main")});
  EXPECT_EQ(records_.show("settings").error().message, "window not found: settings");
  EXPECT_FALSE(records_.state("settings").ok());
  // A removed window has to behave like one that never existed.
  EXPECT_TRUE(records_.remove("main"));
  EXPECT_FALSE(records_.has("main"));
  EXPECT_FALSE(records_.hide("main").ok());
}

}  // namespace
}  // namespace talvero::platform::shell
