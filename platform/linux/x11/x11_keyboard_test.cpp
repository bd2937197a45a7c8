#include "talvero/platform/x11_keyboard.h"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>
// Xlib
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "xvfb_display.h"

namespace talvero::platform {
namespace {

TEST(X11KeysymTableTest, MapsTheCodesOfTheKeyNames) {
  struct Case {
    VirtualKey vk;
    std::vector<unsigned long> keysyms;
  };
  const Case cases[] = {
      {0x11, {XK_Control_L, XK_Control_R}},
      {0xA2, {XK_Control_L}},
      {0x5B, {XK_Super_L}},
      {0x5C, {XK_Super_R}},
      {0xA5, {XK_Alt_R, XK_ISO_Level3_Shift}},
      {0x41, {XK_a}},
      {0x5A, {XK_z}},
      {0x30, {XK_0}},
      {0x74, {XK_F5}},
      {0x87, {XK_F24}},
      {0x67, {XK_KP_7}},
      {0xBB, {XK_plus}},
      {0x2E, {XK_Delete}},
      {0x07, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(x11_keysyms_for_vk(c.vk), c.keysyms) << c.vk;
  EXPECT_EQ(x11_button_for_vk(0x01), 1u);
  EXPECT_EQ(x11_button_for_vk(0x02), 3u);
  EXPECT_EQ(x11_button_for_vk(0x04), 2u);
  EXPECT_EQ(x11_button_for_vk(0x06), 9u);
  EXPECT_EQ(x11_button_for_vk(0x11), 0u);
}

TEST(X11KeyboardTest, OpenFailsWithoutADisplay) {
  auto r = X11Keyboard::open(":99999");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot open X display \":99999\"");
}

class X11KeyboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    driver_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(driver_, nullptr);
    auto kb = X11Keyboard::open(xvfb_.name().c_str());
    ASSERT_TRUE(kb.ok()) << kb.error();
    keyboard_ = std::move(kb).value();
  }
  void TearDown() override {
    if (driver_) XCloseDisplay(driver_);
  }
  // Each change is followed by a pause past the keyboard's 10 ms reuse of its last reading.
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, keysym), down, CurrentTime);
    XSync(driver_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(driver_, number, down, CurrentTime);
    XSync(driver_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
  }

  XvfbDisplay xvfb_;
  Display* driver_ = nullptr;
  std::unique_ptr<X11Keyboard> keyboard_;
};

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each change from another client wakes a wait at once, and the reading right after it has
// the change (no pause past the reuse window). Key and button events come from XTest's own
// devices, so they stand for events of any keyboard or mouse.
TEST_F(X11KeyboardOnXvfb, AWaitEndsAtAnyKeyOrButtonAndTheNextReadingHasIt) {
  struct Case {
    const char* what;
    std::function<void()> change;
    VirtualKey vk;
    bool down;
  };
  const auto fake_key = [this](unsigned long keysym, bool down) {
    return [this, keysym, down] {
      XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, keysym), down, CurrentTime);
    };
  };
  const auto fake_button = [this](unsigned number, bool down) {
    return [this, number, down] { XTestFakeButtonEvent(driver_, number, down, CurrentTime); };
  };
  const Case cases[] = {
      {"ctrl down", fake_key(XK_Control_L, true), 0x11, true},
      {"ctrl up", fake_key(XK_Control_L, false), 0x11, false},
      {"left button down", fake_button(1, true), 0x01, true},
      {"left button up", fake_button(1, false), 0x01, false},
      {"forward button down", fake_button(9, true), 0x06, true},
      {"forward button up", fake_button(9, false), 0x06, false},
  };
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  EXPECT_FALSE(keyboard_->is_vk_down(0x06));
  EXPECT_EQ(keyboard_->wait_for_activity(0ms), KeyWait::kQuiet);
  for (const Case& c : cases) {
    std::thread changer([&] {
      std::this_thread::sleep_for(30ms);
      c.change();
      XSync(driver_, False);
    });
    const auto started = steady_clock::now();
    const KeyWait woke = keyboard_->wait_for_activity(10s);
    const auto waited = steady_clock::now() - started;
    changer.join();
    EXPECT_EQ(woke, KeyWait::kActivity) << c.what;
    EXPECT_LT(waited, 5s) << c.what << ": the wait did not end at the event";
    EXPECT_EQ(keyboard_->is_vk_down(c.vk), c.down) << c.what;
  }
}

// A window of another client that grabs the keyboard and the pointer (a menu, a game, a drag)
// takes their events, but the raw events still come: a release during the grab is seen.
TEST_F(X11KeyboardOnXvfb, SeesReleasesWhileAnotherClientGrabsKeyboardAndPointer) {
  const Window window =
      XCreateSimpleWindow(driver_, DefaultRootWindow(driver_), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(driver_, window);
  XSync(driver_, False);
  ASSERT_EQ(XGrabKeyboard(driver_, window, False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabPointer(driver_, window, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  (void)keyboard_->wait_for_activity(0ms);
  key(XK_Control_L, true);
  button(1, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x11));
  EXPECT_TRUE(keyboard_->is_vk_down(0x01));
  (void)keyboard_->wait_for_activity(0ms);
  XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, XK_Control_L), False, CurrentTime);
  XSync(driver_, False);
  EXPECT_EQ(keyboard_->wait_for_activity(10s), KeyWait::kActivity);
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  XTestFakeButtonEvent(driver_, 1, False, CurrentTime);
  XSync(driver_, False);
  EXPECT_EQ(keyboard_->wait_for_activity(10s), KeyWait::kActivity);
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  XUngrabPointer(driver_, CurrentTime);
  XUngrabKeyboard(driver_, CurrentTime);
  XDestroyWindow(driver_, window);
  XSync(driver_, False);
}

// With nothing pressed a wait lasts its whole time, and the reading after it comes from the last
// one without asking the server: it is answered while another client holds the server grabbed.
TEST_F(X11KeyboardOnXvfb, AQuietWaitLastsItsTimeAndTheKeysAreNotAskedAgain) {
  (void)keyboard_->wait_for_activity(0ms);  // the first wait starts the watch
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  const auto started = steady_clock::now();
  EXPECT_EQ(keyboard_->wait_for_activity(20ms), KeyWait::kQuiet);
  EXPECT_GE(steady_clock::now() - started, 20ms);

  Display* grabber = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(grabber, nullptr);
  XGrabServer(grabber);
  XSync(grabber, False);
  std::promise<void> read;
  std::atomic<bool> ungrabbed = false;
  std::thread ungrab([&, done = read.get_future()] {
    // At once after the reading; after 3 s only if the reading waits for the server.
    done.wait_for(3s);
    ungrabbed = true;
    XUngrabServer(grabber);
    XSync(grabber, False);
  });
  EXPECT_EQ(keyboard_->wait_for_activity(20ms), KeyWait::kQuiet);
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  EXPECT_FALSE(ungrabbed) << "the reading asked the server";
  read.set_value();
  ungrab.join();
  XCloseDisplay(grabber);
}

// Keys held before the keyboard opened are in its first reading; their release wakes a wait.
TEST_F(X11KeyboardOnXvfb, SeesKeysHeldBeforeItOpenedAndTheirRelease) {
  key(XK_Super_L, true);
  auto late = X11Keyboard::open(xvfb_.name().c_str());
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE((*late)->is_vk_down(0x5B));
  (void)(*late)->wait_for_activity(0ms);
  XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, XK_Super_L), False, CurrentTime);
  XSync(driver_, False);
  EXPECT_EQ((*late)->wait_for_activity(10s), KeyWait::kActivity);
  EXPECT_FALSE((*late)->is_vk_down(0x5B));
}

// The sockets the process has open.
std::set<int> open_sockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    const int fd = std::stoi(entry.path().filename().string());
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  return fds;
}

// When the event connection ends, readings go on through Xlib and waits hand the sleeping
// back to the caller; the change is logged once.
TEST_F(X11KeyboardOnXvfb, FallsBackToReadingEveryTickWhenTheEventConnectionIsLost) {
  const std::set<int> before = open_sockets();
  auto opened = X11Keyboard::open(xvfb_.name().c_str());
  ASSERT_TRUE(opened.ok());
  std::vector<int> added;
  for (int fd : open_sockets()) {
    if (!before.count(fd)) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 2u) << "the Xlib connection, then the event connection";
  X11Keyboard& keyboard = **opened;
  EXPECT_FALSE(keyboard.is_vk_down(0x11));
  EXPECT_EQ(keyboard.wait_for_activity(0ms), KeyWait::kQuiet);
  ::testing::internal::CaptureStderr();
  ::shutdown(added[1], SHUT_RDWR);
  EXPECT_EQ(keyboard.wait_for_activity(10s), KeyWait::kUnwatched);
  EXPECT_EQ(keyboard.wait_for_activity(10s), KeyWait::kUnwatched);
  key(XK_Control_L, true);
  EXPECT_TRUE(keyboard.is_vk_down(0x11));
  button(3, true);
  EXPECT_TRUE(keyboard.is_vk_down(0x02));
  key(XK_Control_L, false);
  button(3, false);
  EXPECT_FALSE(keyboard.is_vk_down(0x11));
  EXPECT_FALSE(keyboard.is_vk_down(0x02));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[hotkey] key events unavailable (the X connection failed); reading the keys every "
            "tick\n");
}

TEST_F(X11KeyboardOnXvfb, SeesKeysHeldThroughXTest) {
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  key(XK_Control_L, true);
  key(XK_Super_L, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x11));
  EXPECT_TRUE(keyboard_->is_vk_down(0xA2));
  EXPECT_FALSE(keyboard_->is_vk_down(0xA3));
  EXPECT_TRUE(keyboard_->is_vk_down(0x5B));
  EXPECT_FALSE(keyboard_->is_vk_down(0x5C));
  key(XK_Control_L, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  EXPECT_TRUE(keyboard_->is_vk_down(0x5B));
  key(XK_Super_L, false);

  key(XK_Delete, true);
  key(XK_a, true);
  key(XK_F5, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x2E));
  EXPECT_TRUE(keyboard_->is_vk_down(0x41));
  EXPECT_TRUE(keyboard_->is_vk_down(0x74));
  EXPECT_FALSE(keyboard_->is_vk_down(0x42));
  key(XK_Delete, false);
  key(XK_a, false);
  key(XK_F5, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x2E));
}

// A change of the keyboard mapping by any client sends every client a MappingNotify, which
// arrives among the key map replies and wakes a wait; keys then count by the new mapping.
TEST_F(X11KeyboardOnXvfb, KeepsSeeingKeysAfterTheMappingChanged) {
  EXPECT_FALSE(keyboard_->is_vk_down(0x41));
  EXPECT_FALSE(keyboard_->is_vk_down(0x7C)) << "F13: no key on the test layout";
  (void)keyboard_->wait_for_activity(0ms);
  const KeyCode code = XKeysymToKeycode(driver_, XK_F12);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(driver_, code, 1, &per_code);
  ASSERT_NE(syms, nullptr);
  for (int i = 0; i < 3; ++i) XChangeKeyboardMapping(driver_, code, per_code, syms, 1);
  syms[0] = XK_F13;
  XChangeKeyboardMapping(driver_, code, per_code, syms, 1);
  XFree(syms);
  XSync(driver_, False);
  EXPECT_EQ(keyboard_->wait_for_activity(10s), KeyWait::kActivity);
  XTestFakeKeyEvent(driver_, code, True, CurrentTime);
  XSync(driver_, False);
  std::this_thread::sleep_for(11ms);
  EXPECT_TRUE(keyboard_->is_vk_down(0x7C)) << "the key now F13";
  XTestFakeKeyEvent(driver_, code, False, CurrentTime);
  XSync(driver_, False);
  std::this_thread::sleep_for(11ms);
  EXPECT_FALSE(keyboard_->is_vk_down(0x7C));
  key(XK_a, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x41));
  key(XK_a, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x41));
  key(XK_F5, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x74));
  key(XK_F5, false);
}

TEST_F(X11KeyboardOnXvfb, SeesMouseButtons) {
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  button(1, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x01));
  EXPECT_FALSE(keyboard_->is_vk_down(0x02));
  button(1, false);
  button(3, true);
  EXPECT_FALSE(keyboard_->is_vk_down(0x01));
  EXPECT_TRUE(keyboard_->is_vk_down(0x02));
  button(3, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x02));
  button(8, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x05)) << "the back button";
  button(8, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x05));
}

}  // namespace
}  // namespace talvero::platform
