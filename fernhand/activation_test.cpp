/*
 * Drives the activation code against a fake desktop and checks four traces of each run: the
 * result, the debug steps, the waits and where the focus ends up. The fixture builds a small
 * desktop in which another window holds the focus. Tests then bend it by refusing or ignoring
 * requests, or by announcing a window that lacks the focus. The order of the steps is part of what
 * is checked, so moving one in the code breaks these tests.
 */
#include "activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paste_test_harness.h"

namespace talvero::fernhand {
namespace {

using platform::FakePasteDesktop;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr platform::Hwnd kTop = 1000;
// Lies inside kTop, so activating it must raise kTop, while error texts still show 1001.
constexpr platform::Hwnd kChild = 1001;
constexpr platform::Hwnd kOther = 2000;

// A fresh harness is built for each test, so refusals and hooks set in one don't reach the next.
class TargetActivationTest : public testing::Test {
 protected:
  TargetActivationTest() {
    // The tests read the activation steps back through err_lines, so debug output is switched on.
    h.debug = true;
    h.desktop.add_window(kTop);
    h.desktop.add_window(kChild, kTop);
    h.desktop.add_window(kOther);
    // The target starts without the focus, so the full path runs unless a test changes this.
    h.desktop.set_foreground(kOther);
  }
  Result<Activation, std::string> activate(platform::Hwnd hwnd) {
    return activate_target_window(h.desktop, hwnd, h.env());
  }
  PasteHarness h;
};

TEST_F(TargetActivationTest, TargetInFrontGetsNoWait) {
  h.desktop.set_foreground(kTop);
  auto activated = activate(kChild);
  ASSERT_TRUE(activated.ok());
  EXPECT_EQ(activated->top, kTop);
  EXPECT_EQ(activated->previous_focus, 0);  // no focus to hand back
  EXPECT_THAT(h.err_lines(), ElementsAre("activate:is_window_ok", "activate:already_foreground"));
  EXPECT_THAT(h.sleeps_ms, IsEmpty());
  // The exact call list shows that a target already in front is only looked at: no restore and no
  // request to come forward.
  EXPECT_THAT(h.desktop.calls(), ElementsAre("GetAncestor", "IsWindow", "GetFocusWindow"));
}

TEST_F(TargetActivationTest, BringsTheTopLevelWindowOfAChildToTheFront) {
  auto activated = activate(kChild);
  ASSERT_TRUE(activated.ok());
  EXPECT_EQ(activated->top, kTop);
  EXPECT_EQ(activated->previous_focus, kOther);  // where the focus goes back to after the paste
  EXPECT_EQ(h.desktop.foreground(), kTop);
  EXPECT_THAT(h.err_lines(),
              ElementsAre("activate:is_window_ok", "activate:set_foreground", "activate:sleep"));
  // Just the wait after the request. The 80 ms belong to restoring, which a window that isn't
  // minimised skips.
  EXPECT_THAT(h.sleeps_ms, ElementsAre(90));
}

// Any client may announce a window as the active one (or leave a stale value): only the focus
// itself counts, both before and after the request.
TEST_F(TargetActivationTest, AnAnnouncedForegroundWithoutTheFocusIsActivatedAndChecked) {
  // The announcement names kTop while kOther keeps the focus. Trusting it would take the early
  // return and report 0 as the previous focus.
  h.desktop.announce_foreground(kTop);
  auto activated = activate(kTop);
  ASSERT_TRUE(activated.ok());
  EXPECT_EQ(activated->previous_focus, kOther);
  EXPECT_EQ(h.desktop.foreground(), kTop);
  EXPECT_THAT(h.err_lines(),
              ElementsAre("activate:is_window_ok", "activate:set_foreground", "activate:sleep"));

  // Second half: the same false announcement, but now the request has no effect either. Success
  // here would send the paste into kOther.
  h.desktop.set_foreground(kOther);
  h.desktop.announce_foreground(kTop);
  h.desktop.ignore_set_foreground();
  auto ignored = activate(kTop);
  ASSERT_FALSE(ignored.ok());
  EXPECT_EQ(ignored.error(), "target window not in front: 1000");
}

TEST_F(TargetActivationTest, RestoresAMinimisedWindowFirst) {
  // A top-level window of its own, with no parent and minimised from the start.
  h.desktop.add_window(3000, 0, /*iconic=*/true);
  ASSERT_TRUE(activate(3000).ok());
  EXPECT_FALSE(h.desktop.iconic(3000));
  EXPECT_EQ(h.desktop.foreground(), 3000);
  EXPECT_THAT(h.err_lines(), ElementsAre("activate:is_window_ok", "activate:restore",
                                         "activate:set_foreground", "activate:sleep"));
  // The order matters: the window is restored and given 80 ms before it is asked to come forward.
  EXPECT_THAT(h.sleeps_ms, ElementsAre(80, 90));
}

TEST_F(TargetActivationTest, WithoutAnAncestorTheHandleItselfIsTheTarget) {
  // The failed lookup gives no root window, so the code falls back to the handle it was given.
  h.desktop.fail_call(FakePasteDesktop::Call::kGetAncestor, 1400);
  ASSERT_TRUE(activate(kTop).ok());
  EXPECT_EQ(h.desktop.foreground(), kTop);
}

TEST_F(TargetActivationTest, RejectsZeroAndHandlesThatAreNoWindow) {
  // 0 is refused before any desktop call. The other two were never added to the desktop, so they
  // fail the window check.
  for (platform::Hwnd hwnd : {platform::Hwnd{0}, platform::Hwnd{-5}, platform::Hwnd{4242}}) {
    auto activated = activate(hwnd);
    ASSERT_FALSE(activated.ok());
    EXPECT_EQ(activated.error(), "invalid target hwnd: " + std::to_string(hwnd));
  }
  // Not even the first step is logged, because it comes after the window check.
  EXPECT_THAT(h.err_lines(), IsEmpty());
  EXPECT_EQ(h.desktop.foreground(), kOther);
}

TEST_F(TargetActivationTest, RefusedActivationFailsAfterTheWaitWithTheWarning) {
  h.desktop.refuse_set_foreground(1455);
  auto activated = activate(kChild);
  ASSERT_FALSE(activated.ok());
  // The message names the child that was asked for, not its top-level window 1000.
  EXPECT_EQ(activated.error(), "target window not in front: 1001");
  EXPECT_THAT(h.err_lines(), ElementsAre("activate:is_window_ok", "activate:set_foreground",
                                         "activate:sleep", "activate:foreground_warning err=1455"));
  // The wait takes place even after a refusal, since the window may still come to the front during
  // it.
  EXPECT_THAT(h.sleeps_ms, ElementsAre(90));
}

TEST_F(TargetActivationTest, AcceptedButIgnoredActivationFailsToo) {
  h.desktop.ignore_set_foreground();
  auto activated = activate(kTop);
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error(), "target window not in front: 1000");
  // The request was accepted, so there is no error code to warn about and the returned error is
  // the only sign.
  EXPECT_THAT(h.err_lines(),
              ElementsAre("activate:is_window_ok", "activate:set_foreground", "activate:sleep"));
}

TEST_F(TargetActivationTest, RefusalThatStillEndsInFrontIsNoFailure) {
  // Another program may bring the window up while the request itself was refused.
  h.desktop.refuse_set_foreground(5);
  // The hook moves the focus during the very call that is refused, so the check after the wait
  // finds kTop in front.
  h.desktop.on_call = [this](FakePasteDesktop::Call call) {
    if (call == FakePasteDesktop::Call::kSetForegroundWindow) h.desktop.set_foreground(kTop);
  };
  ASSERT_TRUE(activate(kTop).ok());
  // No warning line, although the request was refused: success returns before it is written.
  EXPECT_THAT(h.err_lines(),
              ElementsAre("activate:is_window_ok", "activate:set_foreground", "activate:sleep"));
}

TEST_F(TargetActivationTest, TheFocusGoesBackOnlyToAWindowThatLacksIt) {
  h.desktop.set_foreground(kTop);
  // kTop holds the focus as it would after a paste, so this call has something to undo.
  return_focus(h.desktop, kOther, h.env());
  EXPECT_EQ(h.desktop.foreground(), kOther);
  EXPECT_THAT(h.err_lines(), ElementsAre("activate:return_focus"));

  // None to go back to, the window holds the focus already, or it has gone.
  for (platform::Hwnd window : {platform::Hwnd{0}, kOther, platform::Hwnd{4242}}) {
    return_focus(h.desktop, window, h.env());
    EXPECT_EQ(h.desktop.foreground(), kOther);
  }
  // Still the single line from the first call, so the three calls in the loop returned before
  // doing anything.
  EXPECT_THAT(h.err_lines(), ElementsAre("activate:return_focus"));
}

}  // namespace
}  // namespace talvero::fernhand
