// The main window on the fake shell: showing it on the cursor's monitor, the toggle, hiding, and
// the one showing at start.
#include "talvero/shell/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window_test_app.h"

namespace talvero::shell {
namespace {

using platform::shell::PhysicalPosition;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::monitor;
using ::testing::Not;

class MainWindowTest : public testing::WindowTestApp {
 protected:
  void SetUp() override {
    WindowTestApp::SetUp();
    // Two monitors side by side: x from 0 to 1919 is on the first, 1920 to 3839 on the second.
    fake_->set_monitors({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1920, 1080, 1.0)});
    // The tests compare whole call lists, so these must start empty.
    fake_->clear_calls();
  }
};

TEST_F(MainWindowTest, ShowMovesAWindowOffTheCursorsMonitorToItsCentre) {
  // On the second monitor, while the window starts on the first.
  fake_->set_cursor({2500, 500});
  ASSERT_TRUE(show_main_window(app()).ok());
  // Bounds, not work area: (1920 + (1920 - 1180) / 2, (1080 - 760) / 2).
  EXPECT_THAT(fake_->calls(), ElementsAre("set_position main 2290,160", "show main",
                                          "set_focus main", "unminimize main"));
  auto s = state("main");
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
}

TEST_F(MainWindowTest, ShowLeavesAWindowWhoseCentreIsOnTheCursorsMonitor) {
  // The centre is (1400 + 590, 100 + 380) = (1990, 480), on the second monitor although the left
  // edge is on the first.
  ASSERT_TRUE(window("main").set_position(PhysicalPosition{1400, 100}).ok());  // hangs over
  fake_->clear_calls();
  fake_->set_cursor({2500, 500});
  ASSERT_TRUE(show_main_window(app()).ok());
  EXPECT_THAT(fake_->calls(), ElementsAre("show main", "set_focus main", "unminimize main"));
  EXPECT_EQ(state("main").position, (PhysicalPosition{1400, 100}));
}

TEST_F(MainWindowTest, ShowDropsFailuresOfThePlacementButAnswersThoseOfShowing) {
  // The cursor stays on the second monitor for the whole test, so a working placement would aim
  // there.
  fake_->set_cursor({2500, 500});
  fake_->fail("outer_position", "unknown", "main");  // counts as off the monitor
  ASSERT_TRUE(show_main_window(app()).ok());
  EXPECT_EQ(state("main").position, (PhysicalPosition{2290, 160}));

  fake_->clear_failures();
  // Centred on the first monitor at x = 370 + 590 = 960. With a readable size the window would be
  // moved, so an unchanged position shows that the placement gave up.
  ASSERT_TRUE(window("main").set_position(PhysicalPosition{370, 160}).ok());
  fake_->fail("outer_size", "unknown", "main");  // no move
  ASSERT_TRUE(show_main_window(app()).ok());
  EXPECT_EQ(state("main").position, (PhysicalPosition{370, 160}));

  fake_->clear_failures();
  fake_->fail("monitors", "no display");
  // Neither of these failures may turn the showing itself into an error.
  fake_->fail("set_position", "refused");
  ASSERT_TRUE(show_main_window(app()).ok());

  for (const char* op : {"show", "set_focus", "unminimize"}) {
    // One step fails at a time while those before it succeed, so the error text has to come from
    // the step named by `op`.
    fake_->clear_failures();
    fake_->fail(op, std::string(op) + " refused", "main");
    auto r = show_main_window(app());
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error(), std::string(op) + " refused");
  }
}

// One row of the toggle table: the window's state and an optional failing query going in, the
// command's answer and the resulting visibility coming out.
struct ToggleCase {
  const char* name;
  bool visible;
  bool minimized;
  const char* failing_query;  // "" for none
  bool answer;
  bool visible_after;
};

TEST_F(MainWindowTest, ToggleTable) {
  // The last two rows show how unknown states lean: unknown visibility leads to showing, an
  // unknown minimized state to hiding.
  const ToggleCase cases[] = {
      {"hidden", false, false, "", true, true},
      {"visible", true, false, "", false, false},
      {"visible and minimized", true, true, "", true, true},
      {"visibility unknown", false, false, "is_visible", true, true},
      {"minimized state unknown", true, false, "is_minimized", false, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the state left by one row does not decide the next.
    build({});
    auto w = window("main");
    if (c.visible) {
      ASSERT_TRUE(w.show().ok());
    }
    // Minimized after being shown, which gives the state that is visible and minimized at once.
    if (c.minimized) {
      ASSERT_TRUE(w.minimize().ok());
    }
    // Set only after the window is prepared, so it is aimed at the toggle's own query.
    if (*c.failing_query) fake_->fail(c.failing_query, "unknown", "main");
    auto r = toggle_main_window(app());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, Json(c.answer)) << c.name;
    fake_->clear_failures();
    auto s = state("main");
    EXPECT_EQ(s.visible, c.visible_after) << c.name;
    // Holds for each row: the one that starts minimized goes through show_main_window, which ends
    // with unminimize.
    EXPECT_FALSE(s.minimized) << c.name;
  }
}

TEST_F(MainWindowTest, ToggleAndHideAnswerTheShellsErrorText) {
  ASSERT_TRUE(window("main").show().ok());
  fake_->fail("hide", "hide refused", "main");
  EXPECT_EQ(toggle_main_window(app()).error(), Json("hide refused"));
  // The refused toggle left the window visible, and this command meets the same refusal through
  // its own call to hide.
  EXPECT_EQ(hide_main_window(app()).error(), Json("hide refused"));
  fake_->clear_failures();
  // Hidden first, so that the toggle takes its showing branch and reaches the refused show.
  ASSERT_TRUE(window("main").hide().ok());
  fake_->fail("show", "show refused", "main");
  EXPECT_EQ(toggle_main_window(app()).error(), Json("show refused"));
}

// Relies on the fake shell reporting a tray host until a test turns it off.
TEST_F(MainWindowTest, HideHidesWithoutMinimizing) {
  ASSERT_TRUE(window("main").show().ok());
  EXPECT_EQ(hide_main_window(app()).value(), Json(nullptr));
  EXPECT_FALSE(state("main").visible);
  EXPECT_FALSE(state("main").minimized);
}

TEST_F(MainWindowTest, HideMinimisesWhenNoTrayHostCouldBringTheWindowBack) {
  ASSERT_TRUE(window("main").show().ok());
  fake_->set_tray_connected(false);
  EXPECT_EQ(hide_main_window(app()).value(), Json(nullptr));
  // Minimizing leaves the visible state on, which is why the toggle asks for both.
  EXPECT_TRUE(state("main").visible);
  EXPECT_TRUE(state("main").minimized);
}

TEST_F(MainWindowTest, AMissingMainWindowIsNamed) {
  // Only the overlay exists here, so the lookup of the main window fails, and each caller must
  // pass on the same text, as a plain string or wrapped in Json.
  build({}, {"overlay"});
  EXPECT_EQ(main_window(app()).error(), "main window missing");
  EXPECT_EQ(show_main_window(app()).error(), "main window missing");
  EXPECT_EQ(toggle_main_window(app()).error(), Json("main window missing"));
  EXPECT_EQ(hide_main_window(app()).error(), Json("main window missing"));
}

// Adds the start flags and a temporary data root, through which the tests read the log lines
// written by the code under test.
class ShowAtStartTest : public MainWindowTest {
 protected:
  std::vector<std::string> app_lines() {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of a line; the six characters of "[app] "
    // are then cut off.
    for (auto& l : data_root_.log_lines()) {
      if (l.rfind("[app] ", 0) == 0) out.push_back(l.substr(6));
    }
    return out;
  }
  testing::TempDataRoot data_root_;
  WindowFlags flags_;
};

TEST_F(ShowAtStartTest, ShownOnceAtTheFirstFrameWhenRequested) {
  flags_.show_main_requested = true;
  EXPECT_EQ(main_window_ready(app(), flags_).value(), Json(nullptr));
  EXPECT_TRUE(flags_.ui_ready);
  EXPECT_TRUE(flags_.main_shown);
  EXPECT_THAT(fake_->calls(), ElementsAre("show main", "set_focus main"));
  // The delayed call and a second frame report do nothing more.
  show_main_window_once(app(), "timeout", flags_);
  // The second report still writes its own log line, but main_shown is already set. That makes
  // three lines in the log and still two window calls.
  EXPECT_EQ(main_window_ready(app(), flags_).value(), Json(nullptr));
  EXPECT_EQ(fake_->calls().size(), 2u);
  EXPECT_THAT(app_lines(), ElementsAre("ui reported first frame", "main window shown (ui ready)",
                                       "ui reported first frame"));
}

TEST_F(ShowAtStartTest, NotShownWhenTheStartDidNotAskForIt) {
  EXPECT_EQ(main_window_ready(app(), flags_).value(), Json(nullptr));
  show_main_window_once(app(), "timeout", flags_);
  EXPECT_TRUE(flags_.ui_ready);
  // The missing request is noticed before main_shown is touched, so the one showing remains
  // available.
  EXPECT_FALSE(flags_.main_shown);
  EXPECT_FALSE(state("main").visible);
  EXPECT_THAT(app_lines(), ElementsAre("ui reported first frame"));
}

TEST_F(ShowAtStartTest, ShownAsItIsWithoutCentringOrRestoring) {
  fake_->set_cursor({2500, 500});
  // Minimized and away from the cursor's monitor, so show_main_window would have added
  // set_position and unminimize to the calls.
  ASSERT_TRUE(window("main").minimize().ok());
  fake_->clear_calls();
  flags_.show_main_requested = true;
  show_main_window_once(app(), "timeout", flags_);
  EXPECT_THAT(fake_->calls(), ElementsAre("show main", "set_focus main"));
  EXPECT_THAT(app_lines(), ElementsAre("main window shown (timeout)"));
}

// The flag is taken before the window is looked up, so a failed lookup counts as the showing and
// no later call tries again.
TEST_F(ShowAtStartTest, AMissingWindowStillUsesTheOneShowing) {
  build({}, {"overlay"});
  flags_.show_main_requested = true;
  show_main_window_once(app(), "timeout", flags_);
  EXPECT_TRUE(flags_.main_shown);
  EXPECT_THAT(app_lines(), Not(Contains("main window shown (timeout)")));
}

}  // namespace
}  // namespace talvero::shell
