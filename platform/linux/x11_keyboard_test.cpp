/*
 * Checks the virtual-key tables of the X11 keyboard, then reads live key and button states from a
 * virtual X server. The fixture opens two connections to that display: driver_ injects input
 * through XTest, and keyboard_ is the object under test that reads it back. A test injects a
 * press, waits, and then asks for the state by virtual-key code, so the keyboard sees input from
 * another client.
 */
#include "talvero/platform/x11_keyboard.h"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>
// Xlib
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "xvfb_display.h"

namespace talvero::platform {
namespace {

TEST(X11KeysymTableTest, MapsTheCodesOfTheKeyNames) {
  struct Case {
    VirtualKey vk;
    std::vector<unsigned long> keysyms;
  };
  // The vectors are compared element by element, so order counts: 0x11 must give the left Control
  // before the right one. The last row expects an empty list for a code without a keysym.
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
  // X numbers the buttons left, middle, right as 1, 2, 3, so the second and third codes cross
  // over: 0x02 gives 3 and 0x04 gives 2.
  EXPECT_EQ(x11_button_for_vk(0x02), 3u);
  EXPECT_EQ(x11_button_for_vk(0x04), 2u);
  EXPECT_EQ(x11_button_for_vk(0x06), 9u);
  // 0x11 is a keyboard key, and 0 is the result for a code that is no button.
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
    // Skipping here returns from SetUp and leaves out the test body, but TearDown still runs with
    // driver_ null.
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
    // XTest takes keycodes, not keysyms, so the keysym is looked up in the server's current
    // mapping.
    XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, keysym), down, CurrentTime);
    // XSync waits until the server has handled the event. Without it the request could still sit
    // in the output buffer while the pause runs out.
    XSync(driver_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(driver_, number, down, CurrentTime);
    XSync(driver_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
  }

  // Members are destroyed in reverse order, so keyboard_ goes before the display it was opened on.
  XvfbDisplay xvfb_;
  Display* driver_ = nullptr;
  std::unique_ptr<X11Keyboard> keyboard_;
};

TEST_F(X11KeyboardOnXvfb, SeesKeysHeldThroughXTest) {
  EXPECT_FALSE(keyboard_->is_vk_down(0x11));
  key(XK_Control_L, true);
  key(XK_Super_L, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x11));
  EXPECT_TRUE(keyboard_->is_vk_down(0xA2));
  // Only the left Control is held: the general code 0x11 reports it, while the right-hand code
  // 0xA3 must stay up.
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
// arrives among the key map replies.
TEST_F(X11KeyboardOnXvfb, KeepsSeeingKeysAfterTheMappingChanged) {
  EXPECT_FALSE(keyboard_->is_vk_down(0x41));
  const KeyCode code = XKeysymToKeycode(driver_, XK_F12);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(driver_, code, 1, &per_code);
  ASSERT_NE(syms, nullptr);
  // The same keysyms are written back, so the layout stays as it was and the later key lookups
  // still hold, yet each request announces a mapping change.
  for (int i = 0; i < 3; ++i) XChangeKeyboardMapping(driver_, code, per_code, syms, 1);
  XFree(syms);
  XSync(driver_, False);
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
  // X uses buttons 4 to 7 for scrolling, so the first side button is number 8, read here as code
  // 0x05.
  button(8, true);
  EXPECT_TRUE(keyboard_->is_vk_down(0x05)) << "the back button";
  button(8, false);
  EXPECT_FALSE(keyboard_->is_vk_down(0x05));
}

}  // namespace
}  // namespace talvero::platform
