// The shell's desktop on a private Xvfb: the paste road's windows as the engine asks for them,
// and the program's own windows on the fake shell.
#include "talvero/shell/shell_desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "talvero/platform/clipboard_text.h"
#include "talvero/platform/x11_paste_desktop.h"
#include "windows/window_test_app.h"
#include "x_test_client.h"

namespace talvero::shell {
namespace {

// A process of another program, whose id a test window names as its owner.
class SleepingProcess {
 public:
  // The child replaces itself with `sleep`, so the program name behind its id is "sleep". `execlp`
  // returns only on failure, and the child then leaves with `_exit` so that it does not go on
  // running the tests.
  SleepingProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The kill ends the process before its 30 seconds are over, and the wait collects it so that no
  // zombie is left.
  ~SleepingProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ShellDesktopTest : public shell::testing::WindowTestApp {
 protected:
  // `x_` is built with the fixture, so DISPLAY already names the private Xvfb when the desktop is
  // opened here.
  void SetUp() override {
    if (!x_.ready()) GTEST_SKIP() << "Xvfb could not be started";
    WindowTestApp::SetUp();
    desktop_ = std::make_shared<ShellDesktop>(app(), platform::make_x11_paste_desktop());
  }

  // Declared before `desktop_`, so the fixture's desktop reference is dropped first, while the X
  // server still runs.
  shell::testing::XTestClient x_;
  std::shared_ptr<ShellDesktop> desktop_;
};

TEST_F(ShellDesktopTest, TheForegroundAndPointedAtWindowsAreTopLevelWithTheirOwner) {
  SleepingProcess owner;
  Window top = x_.window(100, 100, 300, 200);
  Window child = x_.window(20, 20, 100, 80, top);
  x_.set_pid(top, owner.pid());
  Window other = x_.window(600, 100, 200, 200);  // no _NET_WM_PID

  // The focus is on the child, but the answer must be the top-level window above it.
  x_.focus(child);
  EXPECT_EQ(desktop_->foreground_root_window(), static_cast<Hwnd>(top));
  // The child starts at 100 + 20 = 120 in both directions and is 100 by 80, so (130, 130) lies
  // inside it.
  x_.pointer_to(130, 130);  // over the child
  EXPECT_EQ(desktop_->window_under_cursor(), static_cast<Hwnd>(top));
  x_.pointer_to(650, 150);
  EXPECT_EQ(desktop_->window_under_cursor(), static_cast<Hwnd>(other));
  x_.pointer_to(1000, 700);  // the bare root
  EXPECT_EQ(desktop_->window_under_cursor(), std::nullopt);

  EXPECT_EQ(desktop_->owner_program_name(static_cast<Hwnd>(top)), "sleep");
  // Without a process id on the window there is no owner to name.
  EXPECT_EQ(desktop_->owner_program_name(static_cast<Hwnd>(other)), std::nullopt);

  EXPECT_TRUE(desktop_->is_window(static_cast<Hwnd>(other)));
  // Xlib's default handler ends the process on a BadWindow error, so questions about an id whose
  // window is gone must come back with plain answers instead.
  x_.destroy(other);
  EXPECT_FALSE(desktop_->is_window(static_cast<Hwnd>(other)));
  EXPECT_EQ(desktop_->owner_program_name(static_cast<Hwnd>(other)), std::nullopt);
}

TEST_F(ShellDesktopTest, TheRootWindowHoldingTheFocusIsNoForegroundWindowNorAWindow) {
  Window top = x_.window(100, 100, 300, 200);
  x_.focus(top);
  // A real foreground window is confirmed first, so the nullopt in the loop comes from the changed
  // focus.
  ASSERT_EQ(desktop_->foreground_root_window(), static_cast<Hwnd>(top));
  // Besides the root, X allows two special focus values, PointerRoot and None, that name no
  // window. The casts give the list one element type.
  for (Window focus : {x_.root(), static_cast<Window>(PointerRoot), static_cast<Window>(None)}) {
    x_.focus(focus);
    EXPECT_EQ(desktop_->foreground_root_window(), std::nullopt) << focus;
  }
  // The root does exist in X, yet it does not count as a window here.
  EXPECT_FALSE(desktop_->is_window(static_cast<Hwnd>(x_.root())));
  EXPECT_TRUE(desktop_->is_window(static_cast<Hwnd>(top)));
}

// The clipboard's holder (ours or a fernhand's left behind) keeps a window of its own: never the
// window the user works in, even when a window manager names it active (its id may be one that
// an ended program had).
TEST_F(ShellDesktopTest, AClipboardHoldersWindowIsNeverAPasteTarget) {
  // A second desktop takes the clipboard, so the holder's window is made apart from the desktop
  // under test.
  auto clipboard = platform::make_x11_paste_desktop();
  ASSERT_TRUE(platform::set_clipboard_unicode_text(*clipboard, u"gehalten",
                                                   platform::ClipboardMarks::kNone,
                                                   [](std::chrono::milliseconds) {})
                  .ok());
  // The selection's owner is the holder's own window, which gives the test its id.
  const Window holder =
      XGetSelectionOwner(x_.display(), XInternAtom(x_.display(), "CLIPBOARD", False));
  ASSERT_NE(holder, 0u);
  ASSERT_EQ(x_.clipboard("UTF8_STRING"), "gehalten");

  // Naming the holder as the active window is the hard case: the desktop must reject the window
  // itself, although the window manager's property points to it.
  x_.announce_active(holder);
  EXPECT_EQ(desktop_->foreground_root_window(), std::nullopt);
  EXPECT_FALSE(desktop_->is_window(static_cast<Hwnd>(holder)));
  // The same announcement with an ordinary window is accepted, so the nullopt above was due to the
  // holder and not to an ignored property.
  Window top = x_.window(100, 100, 300, 200);
  x_.announce_active(top);
  EXPECT_EQ(desktop_->foreground_root_window(), static_cast<Hwnd>(top));
}

// The frame is the top-level window, but the user's program owns the client inside it. Simply
// climbing to the top would yield the frame; the client's WM_STATE mark tells the two apart.
TEST_F(ShellDesktopTest, AWindowManagersFrameYieldsTheClientInside) {
  Window frame = x_.window(50, 50, 400, 300);
  Window title = x_.window(0, 0, 400, 20, frame);
  Window client = x_.window(0, 20, 400, 280, frame);
  Window button = x_.window(10, 10, 60, 30, client);
  x_.mark_client(client);
  x_.set_pid(client, ::getpid());

  // The client starts at (50, 70) and its button at (60, 80), so (80, 90) is on the button. (60,
  // 60) is on the title bar, which lies beside the client and not inside it, so the client must be
  // found through the frame.
  for (auto [x, y] : {std::pair{80, 90}, std::pair{60, 60}}) {  // the button, the title bar
    x_.pointer_to(x, y);
    EXPECT_EQ(desktop_->window_under_cursor(), static_cast<Hwnd>(client)) << x << "," << y;
  }
  x_.focus(button);
  EXPECT_EQ(desktop_->foreground_root_window(), static_cast<Hwnd>(client));
  // The client carries this process's id, so its owner is the test program.
  EXPECT_EQ(desktop_->owner_program_name(static_cast<Hwnd>(client)), "shell_desktop_tests");
  (void)title;
}

TEST_F(ShellDesktopTest, ThreadsMayAskAtTheSameTime) {
  Window top = x_.window(100, 100, 300, 200);
  x_.focus(top);
  x_.pointer_to(150, 150);
  // Both threads put their questions to the same desktop object, whose lock lets one through at a
  // time; mixed-up replies would show as wrong windows.
  auto ask = [&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(desktop_->foreground_root_window(), static_cast<Hwnd>(top));
      EXPECT_EQ(desktop_->window_under_cursor(), static_cast<Hwnd>(top));
    }
  };
  std::thread poll(ask);
  ask();
  poll.join();
}

TEST_F(ShellDesktopTest, TheProgramsWindowsAreFoundByLabel) {
  EXPECT_EQ(desktop_->find_window("nope"), nullptr);
  auto correction = desktop_->find_window("correction");
  ASSERT_NE(correction, nullptr);
  // This compares an optional: a failed query would give nullopt, which is not equal to false.
  EXPECT_EQ(correction->is_visible(), false);
  EXPECT_TRUE(correction->show().ok());
  EXPECT_TRUE(correction->set_focus().ok());
  EXPECT_TRUE(state("correction").visible);
  EXPECT_EQ(correction->is_visible(), true);

  // The fake fails only this window's hide, and the shell's message must reach the engine's status
  // unchanged.
  fake_->fail("hide", "cannot hide", "correction");
  auto hidden = correction->hide();
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), "cannot hide");
}

TEST_F(ShellDesktopTest, TheApplicationHasOneDesktop) {
  // The first call to run creates and registers the desktop and the other finds it, so both
  // pointers are equal.
  EXPECT_EQ(shell_desktop_of(app()), shell_desktop_of(app()));
}

TEST(ShellDesktopWithoutDisplayTest, NoWindowIsATarget) {
  // This test builds its own app instead of using the fixture, which needs a running Xvfb.
  testutil::ScopedEnv no_display("DISPLAY", std::nullopt);
  platform::shell::FakeShell fake;
  platform::shell::ShellConfig config;
  config.identifier = "app.talvero.test";
  auto built = platform::shell::Builder().build(std::move(config), fake.backend());
  ASSERT_TRUE(built.ok());
  // Opening without a display still yields a desktop object; the missing display shows only in the
  // answers, which are empty or false.
  ShellDesktop desktop(built->handle(), platform::make_x11_paste_desktop());
  EXPECT_EQ(desktop.foreground_root_window(), std::nullopt);
  EXPECT_EQ(desktop.window_under_cursor(), std::nullopt);
  EXPECT_FALSE(desktop.is_window(0x200001));
  EXPECT_EQ(desktop.owner_program_name(0x200001), std::nullopt);
}

}  // namespace
}  // namespace talvero::shell
