// The notification-area icon, its menu and clicks, and the second start, on the fake shell.
#include "talvero/shell/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "talvero/platform/shell/single_instance_addon.h"
#include "window_test_app.h"

namespace talvero::shell {
namespace {

using platform::shell::ButtonState;
using platform::shell::Image;
using platform::shell::MenuItem;
using platform::shell::MouseButton;
using platform::shell::PhysicalPosition;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TrayTest : public testing::WindowTestApp {
 protected:
  // Drops the calls made during setup, so that calls() holds only what a menu item or click
  // causes.
  void set_up_tray() {
    setup_tray(app());
    fake_->clear_calls();
  }
  // run_pending() works off what the click has queued, so its effects are there when the helper
  // returns.
  void click(const std::string& item) {
    fake_->click_tray_item(item);
    fake_->run_pending();
  }
  void icon(TrayIconEvent e) {
    fake_->tray_icon_event(e);
    fake_->run_pending();
  }
};

TEST_F(TrayTest, TheIconHasItsMenuOpenedByARightClickOnly) {
  // One pixel with four different bytes is enough to recognise that the default window icon was
  // handed on.
  Image image{1, 1, {1, 2, 3, 4}};
  build(image);
  setup_tray(app());
  auto tray = fake_->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Talvero");
  EXPECT_EQ(tray->icon, image);
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_THAT(tray->menu,
              ElementsAre(MenuItem::item("show-main", "Hauptfenster anzeigen"),
                          MenuItem::item("hide-main", "Minimieren"), MenuItem::separator_item(),
                          MenuItem::item("quit-app", "Beenden")));

  // Without a default window icon the tray is still created, only with no image.
  build(std::nullopt);
  setup_tray(app());
  EXPECT_EQ(fake_->tray()->icon, std::nullopt);
}

TEST_F(TrayTest, AFailedIconIsLoggedAndTheProgramGoesOn) {
  // The failure also goes to the session log, so the test needs an open one in a folder of its
  // own.
  testing::TempDataRoot data_root;
  fake_->fail("tray", "no notification area");
  ::testing::internal::CaptureStderr();
  setup_tray(app());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[talvero] tray setup failed: no notification area\n");
  EXPECT_THAT(data_root.log_lines(), Contains("[tray] setup failed: no notification area"));
  EXPECT_FALSE(fake_->tray().has_value());
}

// The desktop's icon is made once the session bus is reached, after the setup answered.
TEST_F(TrayTest, AnIconThatFailsLaterIsLoggedTheSameWay) {
  testing::TempDataRoot data_root;
  // The setup itself succeeds here. Capturing starts after it, so the text checked below can only
  // come from the later callback.
  setup_tray(app());
  ::testing::internal::CaptureStderr();
  fake_->tray_setup_failed("name taken on the bus");
  fake_->run_pending();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[talvero] tray setup failed: name taken on the bus\n");
  EXPECT_THAT(data_root.log_lines(), Contains("[tray] setup failed: name taken on the bus"));
}

TEST_F(TrayTest, MenuItems) {
  set_up_tray();
  // An unusual position, so that a show that also moved or centred the window would be noticed.
  ASSERT_TRUE(window("main").set_position(PhysicalPosition{5000, 5000}).ok());
  ASSERT_TRUE(window("main").minimize().ok());
  fake_->clear_calls();
  click("show-main");
  EXPECT_THAT(fake_->calls(), ElementsAre("show main", "unminimize main", "set_focus main"));
  auto s = state("main");
  EXPECT_TRUE(s.visible && s.focused && !s.minimized);
  EXPECT_EQ(s.position, (PhysicalPosition{5000, 5000}));

  click("hide-main");
  EXPECT_FALSE(state("main").visible);
  // The item must hide the window without minimising it, so both states are checked.
  EXPECT_FALSE(state("main").minimized);

  fake_->clear_calls();
  // An id that is not in the menu matches no branch and must cause neither a window call nor an
  // exit.
  click("settings");
  EXPECT_THAT(fake_->calls(), IsEmpty());
  EXPECT_FALSE(fake_->quit_requested());
  click("quit-app");
  EXPECT_TRUE(fake_->quit_requested());
}

TEST_F(TrayTest, OnlyAReleasedLeftClickBringsTheMainWindowForward) {
  set_up_tray();
  using K = TrayIconEvent::Kind;
  // Each row differs from the accepted event in just one field: the button state, the button or
  // the kind. A check dropped from on_tray_click() therefore makes a row fail.
  const TrayIconEvent ignored[] = {
      {K::kClick, MouseButton::kLeft, ButtonState::kDown},
      {K::kClick, MouseButton::kRight, ButtonState::kUp},
      {K::kClick, MouseButton::kMiddle, ButtonState::kUp},
      {K::kDoubleClick, MouseButton::kLeft, ButtonState::kUp},
      {K::kEnter, MouseButton::kLeft, ButtonState::kUp},
      {K::kMove, MouseButton::kLeft, ButtonState::kUp},
      {K::kLeave, MouseButton::kLeft, ButtonState::kUp},
  };
  for (const auto& e : ignored) icon(e);
  EXPECT_THAT(fake_->calls(), IsEmpty());
  icon({K::kClick, MouseButton::kLeft, ButtonState::kUp});
  EXPECT_THAT(fake_->calls(), ElementsAre("show main", "unminimize main", "set_focus main"));
}

TEST_F(TrayTest, BringingToFrontGoesOnAfterEachFailure) {
  fake_->fail("show", "refused", "main");
  fake_->fail("unminimize", "refused", "main");
  bring_main_to_front(app());
  // Refused calls are not recorded, so a lone set_focus proves that both failures were passed
  // over.
  EXPECT_THAT(fake_->calls(), ElementsAre("set_focus main"));

  // With no main window, both items find nothing to act on and must return quietly.
  build({}, {"overlay"});
  set_up_tray();
  click("show-main");
  click("hide-main");
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(TrayTest, QuitEndsTheEventLoopWithExitCodeZero) {
  set_up_tray();
  // The exit is requested before the loop starts, so run() returns with the code from
  // request_app_exit() and does not wait for events.
  click("quit-app");
  EXPECT_EQ(application_->run(), 0);
}

// A gate that reports this process as the first instance and passes its callback out to the test,
// which can then play a second start without another process.
class SecondStartGate : public platform::shell::InstanceGate {
 public:
  explicit SecondStartGate(std::function<void(platform::shell::SecondStart)>* deliver)
      : deliver_(deliver) {}
  Result<Outcome, std::string> acquire(
      const platform::shell::SecondStart&,
      std::function<void(platform::shell::SecondStart)> on_second_start) override {
    *deliver_ = std::move(on_second_start);
    return Outcome::kFirst;
  }

 private:
  // Points to a variable of the test, which must outlive the gate.
  std::function<void(platform::shell::SecondStart)>* deliver_;
};

TEST(SecondStart, BringsTheRunningInstancesMainWindowForwardWithoutMovingIt) {
  platform::shell::FakeShell fake;
  std::function<void(platform::shell::SecondStart)> deliver;
  platform::shell::ShellConfig config;
  config.windows = {testing::hidden_window("main", {1180, 760}, true)};
  platform::shell::Builder builder;
  builder.plugin(platform::shell::single_instance_addon({
      std::make_unique<SecondStartGate>(&deliver),
      [](platform::shell::App& app, std::vector<std::string> args, std::string cwd) {
        on_second_instance(app, args, cwd);
      },
      {{"talvero"}, "/"},
  }));
  auto built = builder.build(std::move(config), fake.backend());
  ASSERT_TRUE(built.ok());
  // The window is centred when it is created, so the position to be kept is read back here and not
  // written as numbers.
  auto before = fake.window("main").value();
  // Building must have called acquire(), or there would be no callback to deliver through.
  ASSERT_TRUE(deliver);
  // on_second_instance() ignores the arguments, so even a start with --background brings the
  // window forward.
  for (const char* arg : {"--background", "--show-main"}) {
    auto main = built->handle().get_window("main").value();
    // Hidden again for each argument, or the second pass would start with a window that is already
    // visible.
    ASSERT_TRUE(main.hide().ok());
    fake.clear_calls();
    // The second start arrives on a thread of its own. The join makes sure that the delivery is
    // complete before run_pending() handles it on the test's thread.
    std::thread([&] { deliver({{"talvero", arg}, "/tmp"}); }).join();
    fake.run_pending();
    EXPECT_THAT(fake.calls(), ElementsAre("show main", "unminimize main", "set_focus main")) << arg;
    auto after = fake.window("main").value();
    EXPECT_TRUE(after.visible && after.focused) << arg;
    EXPECT_EQ(after.position, before.position) << arg;
  }
}

}  // namespace
}  // namespace talvero::shell
