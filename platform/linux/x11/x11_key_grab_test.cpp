#include "talvero/platform/x11_key_grab.h"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/platform/x11_keyboard.h"
// Xlib
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "key_witness.h"
#include "xvfb_display.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

const KeyCombination kCtrlWinDelete = {{0x11, 0xA2, 0xA3}, {0x5B, 0x5C}, {0x2E}};

// A private X server with a focused window that notes the keys it is sent, and a client that
// presses keys through XTest as the user's keyboard would.
class KeyGrabOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    driver_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(driver_, nullptr);
    witness_ = std::make_unique<KeyWitness>(xvfb_.name());
    ASSERT_NE(witness_->window(), 0u);
    witness_->take_focus();
    auto grab = X11KeyGrab::open(xvfb_.name().c_str());
    ASSERT_TRUE(grab.ok()) << grab.error();
    grab_ = std::move(grab).value();
  }
  void TearDown() override {
    grab_.reset();
    witness_.reset();
    if (driver_) XCloseDisplay(driver_);
  }

  void key(KeySym sym, bool down) { key_code(XKeysymToKeycode(driver_, sym), down); }
  void key_code(KeyCode code, bool down) {
    XTestFakeKeyEvent(driver_, code, down, CurrentTime);
    XSync(driver_, False);
  }
  void press(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) key(k, true);
  }
  void let_go(const std::vector<KeySym>& keys) {
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) key(*k, false);
  }

  unsigned mask_of(KeySym sym) { return modifier_mask_of(driver_, sym); }
  void set_lock(KeySym lock_key, bool on) {
    ASSERT_TRUE(platform::set_lock(driver_, lock_key, on));
  }

  std::vector<KeySym> keys_sent_to_window() {
    bool arrived = false;
    std::vector<KeySym> sent = witness_->keys_sent(driver_, &arrived);
    EXPECT_TRUE(arrived) << "the closing tap did not arrive";
    return sent;
  }

  XvfbDisplay xvfb_;
  Display* driver_ = nullptr;
  std::unique_ptr<KeyWitness> witness_;
  std::unique_ptr<X11KeyGrab> grab_;
};

TEST_F(KeyGrabOnXvfb,
       TheWindowInFrontGetsOnlyTheModifiersWhateverTheLocksWhileTheKeysStayReadable) {
  ASSERT_TRUE(grab_->reserve(kCtrlWinDelete).ok());
  struct Case {
    bool caps_lock;
    bool num_lock;
  };
  for (const Case c : {Case{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(testing::Message() << "caps lock " << c.caps_lock << ", num lock " << c.num_lock);
    set_lock(XK_Caps_Lock, c.caps_lock);
    set_lock(XK_Num_Lock, c.num_lock);
    (void)keys_sent_to_window();
    press({XK_Control_L, XK_Super_L, XK_Delete});
    auto keyboard = X11Keyboard::open(xvfb_.name().c_str());
    ASSERT_TRUE(keyboard.ok());
    EXPECT_TRUE((*keyboard)->is_vk_down(0x2E)) << "the key state still shows the grabbed key";
    let_go({XK_Control_L, XK_Super_L, XK_Delete});
    EXPECT_EQ(keys_sent_to_window(), (std::vector<KeySym>{XK_Control_L, XK_Super_L}));
    // The key without the combination's modifiers stays the window's.
    press({XK_Delete});
    let_go({XK_Delete});
    EXPECT_EQ(keys_sent_to_window(), std::vector<KeySym>{XK_Delete});
  }
  set_lock(XK_Caps_Lock, false);
  set_lock(XK_Num_Lock, false);
  (void)keys_sent_to_window();

  ASSERT_TRUE(grab_->reserve({}).ok());
  press({XK_Control_L, XK_Super_L, XK_Delete});
  let_go({XK_Control_L, XK_Super_L, XK_Delete});
  EXPECT_EQ(keys_sent_to_window(), (std::vector<KeySym>{XK_Control_L, XK_Super_L, XK_Delete}))
      << "an empty reservation gives the keys back";
}

// The other key of the combination takes the Alt key's place: Alt is Mod1, AltGr (which counts
// as the right Alt key) another mask, and either takes the key.
TEST_F(KeyGrabOnXvfb, EitherAltKeyTakesTheKey) {
  ASSERT_NE(mask_of(XK_ISO_Level3_Shift), mask_of(XK_Alt_L));
  ASSERT_TRUE(grab_->reserve({{0x12, 0xA4, 0xA5}, {0x74}}).ok());  // alt+f5
  for (KeySym alt : {XK_Alt_L, XK_ISO_Level3_Shift}) {
    (void)keys_sent_to_window();
    press({alt, XK_F5});
    let_go({alt, XK_F5});
    EXPECT_EQ(keys_sent_to_window(), std::vector<KeySym>{alt});
  }
}

TEST_F(KeyGrabOnXvfb, ACombinationOfModifiersOrButtonsTakesNothing) {
  const KeyCombination combinations[] = {
      {{0x11, 0xA2, 0xA3}, {0x5B, 0x5C}},  // ctrl+win, the record hotkey's default
      {{0x11, 0xA2, 0xA3}, {0x01}},        // ctrl+mouse-left
  };
  for (const KeyCombination& keys : combinations) {
    ASSERT_TRUE(grab_->reserve(keys).ok());
    (void)keys_sent_to_window();
    press({XK_Control_L, XK_Super_L, XK_Delete});
    let_go({XK_Control_L, XK_Super_L, XK_Delete});
    EXPECT_EQ(keys_sent_to_window(), (std::vector<KeySym>{XK_Control_L, XK_Super_L, XK_Delete}));
  }
}

// Another client holds the plain combination: that grab fails and is named, the ones with the
// locks are taken all the same, and once the other client lets go a new reservation gets all.
TEST_F(KeyGrabOnXvfb, AGrabAnotherClientHoldsIsReportedAndTheRestAreTaken) {
  const unsigned super = mask_of(XK_Super_L);
  const KeyCode del = XKeysymToKeycode(driver_, XK_Delete);
  XGrabKey(driver_, del, ControlMask | super, DefaultRootWindow(driver_), False, GrabModeAsync,
           GrabModeAsync);
  XSync(driver_, False);
  auto reserved = grab_->reserve(kCtrlWinDelete);
  ASSERT_FALSE(reserved.ok());
  EXPECT_NE(reserved.error().find("another program holds 1 of 4 grabs"), std::string::npos)
      << reserved.error();

  set_lock(XK_Caps_Lock, true);
  (void)keys_sent_to_window();
  press({XK_Control_L, XK_Super_L, XK_Delete});
  let_go({XK_Control_L, XK_Super_L, XK_Delete});
  EXPECT_EQ(keys_sent_to_window(), (std::vector<KeySym>{XK_Control_L, XK_Super_L}));
  set_lock(XK_Caps_Lock, false);

  XUngrabKey(driver_, del, ControlMask | super, DefaultRootWindow(driver_));
  XSync(driver_, False);
  EXPECT_TRUE(grab_->reserve(kCtrlWinDelete).ok());
}

// Another client moves Delete to a key that had none: the reservation follows it there.
TEST_F(KeyGrabOnXvfb, AKeyboardMappingChangeIsFollowed) {
  ASSERT_TRUE(grab_->reserve(kCtrlWinDelete).ok());
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(driver_, &min_code, &max_code);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(driver_, min_code, max_code - min_code + 1, &per_code);
  KeyCode spare = 0;
  for (int code = max_code; code >= min_code && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty &= syms[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) spare = static_cast<KeyCode>(code);
  }
  XFree(syms);
  ASSERT_NE(spare, 0);
  const KeyCode old_code = XKeysymToKeycode(driver_, XK_Delete);
  KeySym none = NoSymbol, del = XK_Delete;
  XChangeKeyboardMapping(driver_, old_code, 1, &none, 1);
  XChangeKeyboardMapping(driver_, spare, 1, &del, 1);
  XSync(driver_, False);

  // Until the grab's thread has seen the change, a press of the moved key still arrives.
  EXPECT_TRUE(testutil::eventually([&] {
    press({XK_Control_L, XK_Super_L});
    key_code(spare, true);
    key_code(spare, false);
    let_go({XK_Control_L, XK_Super_L});
    return keys_sent_to_window() == std::vector<KeySym>{XK_Control_L, XK_Super_L};
  }));
}

}  // namespace
}  // namespace talvero::platform
