#include "talvero/platform/x11_key_grab.h"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/platform/x11_keyboard.h"
// Xlib
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <vector>

#include "xvfb_display.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

const KeyCombination kCtrlWinDelete = {{0x11, 0xA2, 0xA3}, {0x5B, 0x5C}, {0x2E}};

// A private X server with a focused window that notes the keys it is sent, and a second client
// that presses keys through XTest as the user's keyboard would.
class KeyGrabOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    driver_ = XOpenDisplay(xvfb_.name().c_str());
    focused_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_TRUE(driver_ && focused_);
    window_ = XCreateSimpleWindow(focused_, DefaultRootWindow(focused_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(focused_, window_, KeyPressMask);
    XMapWindow(focused_, window_);
    XSync(focused_, False);
    XSetInputFocus(focused_, window_, RevertToParent, CurrentTime);
    XSync(focused_, False);
    auto grab = X11KeyGrab::open(xvfb_.name().c_str());
    ASSERT_TRUE(grab.ok()) << grab.error();
    grab_ = std::move(grab).value();
  }
  void TearDown() override {
    grab_.reset();
    if (focused_) XCloseDisplay(focused_);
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

  // The mask the modifier map binds the key to.
  unsigned mask_of(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(driver_, sym);
    XModifierKeymap* map = XGetModifierMapping(driver_);
    unsigned mask = 0;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      if (map->modifiermap[i] == code) mask = 1u << (i / map->max_keypermod);
    }
    XFreeModifiermap(map);
    return mask;
  }
  unsigned modifier_state() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(driver_, DefaultRootWindow(driver_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }
  void set_lock(KeySym lock_key, bool on) {
    const unsigned mask = mask_of(lock_key);
    ASSERT_NE(mask, 0u);
    if (((modifier_state() & mask) != 0) != on) {
      key(lock_key, true);
      key(lock_key, false);
    }
    ASSERT_EQ((modifier_state() & mask) != 0, on);
  }

  // The keys the focused window was sent since the last call: a tap of X closes the list, so
  // everything sent before it has arrived (the server keeps the order).
  std::vector<KeySym> keys_sent_to_window() {
    key(XK_x, true);
    key(XK_x, false);
    std::vector<KeySym> sent;
    for (;;) {
      if (XPending(focused_) == 0) {
        pollfd readable{ConnectionNumber(focused_), POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) {
          ADD_FAILURE() << "the tap of X did not arrive";
          return sent;
        }
      }
      XEvent e;
      XNextEvent(focused_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      if (sym == XK_x) return sent;
      sent.push_back(sym);
    }
  }

  XvfbDisplay xvfb_;
  Display* driver_ = nullptr;
  Display* focused_ = nullptr;
  Window window_ = 0;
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
