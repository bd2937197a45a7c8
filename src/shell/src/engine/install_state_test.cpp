// The install state and the main window's close handling.
#include "talvero/shell/install_state.h"

#include <gtest/gtest.h>

#include "shell_test_env.h"
#include "windows/window_test_app.h"

namespace talvero::shell {
namespace {

// Fixture whose main window sends its events to on_setup_window_event, as the tests need it for
// simulated close requests.
class CloseHandlingTest : public shell::testing::WindowTestApp {
 protected:
  void SetUp() override {
    WindowTestApp::SetUp();
    register_close_handling();
  }
  // Has to run again after each build(), because the handler holds the application and window it
  // was registered with. It also shows the window, so that a hidden one later on is the result of
  // the close.
  void register_close_handling() {
    platform::shell::Window main = window("main");
    main.on_window_event(
        [app = app(), main](const WindowEvent& e) { on_setup_window_event(app, main, e); });
    ASSERT_TRUE(main.show().ok());
  }
  shell::testing::DataFolders folders_;
};

TEST_F(CloseHandlingTest, ClosingMinimisesWhileSetupIsUnfinishedAndHidesOtherwise) {
  struct Case {
    std::string name;
    bool package_installed;
    std::string active_file;  // empty: none
    bool install_running;
    bool minimised;
    bool tray_connected = true;
  };
  // The order matters, since the cases share one set of folders that is not emptied in between.
  // The first needs a missing active package file, the next two each overwrite it, and from
  // "installed" on the cpu package is present and active.
  const std::vector<Case> cases = {
      {"no active package", false, "", false, true},
      {"unreadable active package", false, "{broken", false, true},
      {"active but not installed", false, R"({"active": "nvidia-gpu"})", false, true},
      {"installed", true, "", false, false},
      {"installed while an install runs", true, "", true, true},
      // Hidden, it would be gone for good: no tray icon brings it back.
      {"installed without a tray host", true, "", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.package_installed) folders_.install_cpu_package();
    if (!c.active_file.empty()) folders_.write("config/active-package.json", c.active_file);
    auto install = std::make_shared<InstallState>();
    install->update([&](InstallState::Fields& f) { f.running = c.install_running; });
    build({});
    fake_->set_tray_connected(c.tray_connected);
    if (c.install_running) app().manage<InstallState>(install);
    register_close_handling();

    EXPECT_TRUE(fake_->request_close("main"));  // the window stays
    EXPECT_EQ(state("main").minimized, c.minimised);
    // A minimised window still counts as visible and a hidden one does not, so one expected value
    // serves both checks: "installed" expects false twice, which means hidden.
    EXPECT_EQ(state("main").visible, c.minimised);
  }
}

TEST_F(CloseHandlingTest, OtherWindowEventsChangeNothing) {
  // SetUp has already shown the window; without this, that call could be among those checked
  // below.
  fake_->clear_calls();
  platform::shell::WindowEvent moved;
  moved.kind = WindowEvent::Kind::kMoved;
  on_setup_window_event(app(), window("main"), moved);
  EXPECT_FALSE(moved.close_prevented());
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(CloseHandlingTest, FailingWindowOperationsAreIgnored) {
  // With no active package the close takes the minimise branch, whose failed status is dropped:
  // the close is still prevented and the window stays on screen.
  fake_->fail("minimize", "no minimise", "main");
  EXPECT_TRUE(fake_->request_close("main"));
  EXPECT_TRUE(state("main").visible);
}

TEST(InstallState, StartsEmpty) {
  InstallState state;
  auto f = state.snapshot();
  EXPECT_FALSE(f.running);
  EXPECT_FALSE(f.done);
  EXPECT_EQ(f.profile, std::nullopt);
  EXPECT_EQ(f.last_progress, std::nullopt);
  EXPECT_EQ(f.error, std::nullopt);
  EXPECT_EQ(f.started_at_ms, std::nullopt);
}

}  // namespace
}  // namespace talvero::shell
