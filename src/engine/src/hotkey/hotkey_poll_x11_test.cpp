// The hotkey listener on a real key state: the X11 keyboard on a private Xvfb, keys and buttons
// pressed through XTest by another client.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "talvero/common/channel.h"
#include "talvero/common/testing.h"
#include "talvero/engine/hotkey/hotkey_capture.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/platform/x11_key_grab.h"
#include "talvero/platform/x11_keyboard.h"
#include "test_support.h"
#include "x11/xvfb_display.h"
// Xlib last: its macros (None, Bool, Status) break the declarations above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

class HotkeyPollOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    driver_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_) XCloseDisplay(driver_);
  }
  std::unique_ptr<platform::X11Keyboard> open_keyboard() {
    auto opened = platform::X11Keyboard::open(xvfb_.name().c_str());
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, keysym), down, CurrentTime);
    XSync(driver_, False);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(driver_, number, down, CurrentTime);
    XSync(driver_, False);
  }
  // A keyboard mapping change that leaves every key as it was; every client is told.
  void touch_mapping() {
    const KeyCode code = XKeysymToKeycode(driver_, XK_F12);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(driver_, code, 1, &per_code);
    XChangeKeyboardMapping(driver_, code, per_code, syms, 1);
    XFree(syms);
    XSync(driver_, False);
  }

  platform::XvfbDisplay xvfb_;
  Display* driver_ = nullptr;
};

// The clock is a manual fake that nobody advances but the test: a sleep on it would never end,
// so every event below comes from waits on the key state. Keys held before the keyboard opens
// count, a mapping change between events changes nothing, a mouse button is a key like any
// other, and a deferred press is taken up by a tick that no key event brought.
TEST_F(HotkeyPollOnXvfb, ReportsEdgesFromTheKeyStateWithoutSleepingOnTheClock) {
  key(XK_Control_L, true);
  key(XK_Super_L, true);
  auto keyboard = open_keyboard();
  ASSERT_NE(keyboard, nullptr);
  FakeClock clock;
  clock.set_manual(true);
  HotkeyCaptureFlags flags;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  HotkeyState state(
      {[tx = tx] { tx.send(HotkeyEvent::kPress); }, [tx = tx] { tx.send(HotkeyEvent::kRelease); },
       [tx = tx] { tx.send(HotkeyEvent::kCorrection); }},
      parse_hotkey_combo("ctrl+win"), parse_hotkey_combo("shift+mouse-left"), clock.mono_now());
  ::testing::internal::CaptureStderr();
  std::jthread loop(
      [&](std::stop_token stop) { hotkey_poll_loop(state, *keyboard, clock, flags, stop); });
  const auto next = [&rx = rx] { return rx.recv_timeout(5s).value; };

  EXPECT_EQ(next(), HotkeyEvent::kPress) << "keys held before the keyboard opened";
  touch_mapping();
  key(XK_Super_L, false);
  EXPECT_EQ(next(), HotkeyEvent::kRelease);
  key(XK_Control_L, false);
  key(XK_Shift_L, true);
  button(1, true);
  EXPECT_EQ(next(), HotkeyEvent::kCorrection);
  button(1, false);
  key(XK_Shift_L, false);

  key(XK_Control_L, true);
  key(XK_Super_L, true);
  std::this_thread::sleep_for(100ms);  // several ticks, all within 250 ms of the last press
  EXPECT_FALSE(rx.try_recv().value.has_value()) << "a press within 250 ms of the last one";
  clock.advance(250ms);
  EXPECT_EQ(next(), HotkeyEvent::kPress) << "taken up by a quiet tick";
  key(XK_Super_L, false);
  key(XK_Control_L, false);
  EXPECT_EQ(next(), HotkeyEvent::kRelease);
  loop.request_stop();
  clock.advance(1h);  // frees a loop that slept on the clock after all
  loop.join();
  (void)::testing::internal::GetCapturedStderr();
}

// Forwards to the X11 keyboard and counts the keys asked.
class CountedReads : public platform::KeyState {
 public:
  explicit CountedReads(platform::KeyState& keys) : keys_(keys) {}
  bool is_vk_down(platform::VirtualKey vk) override {
    ++reads_;
    return keys_.is_vk_down(vk);
  }
  platform::KeyWait wait_for_activity(std::chrono::nanoseconds timeout) override {
    return keys_.wait_for_activity(timeout);
  }
  std::size_t reads() const { return reads_; }

 private:
  platform::KeyState& keys_;
  std::atomic<std::size_t> reads_{0};
};

// The correction hotkey reserved through the key grab (on a connection of its own) is the
// grab's alone while held, so no other client can take the keyboard then; the listener reports
// it all the same, and a hotkey capture records it.
TEST_F(HotkeyPollOnXvfb, AReservedCorrectionHotkeyIsStillPolledAndCaptured) {
  auto keyboard = open_keyboard();
  ASSERT_NE(keyboard, nullptr);
  auto grab = platform::X11KeyGrab::open(xvfb_.name().c_str());
  ASSERT_TRUE(grab.ok()) << grab.error();
  FakeClock clock;
  clock.set_manual(true);
  HotkeyCaptureFlags flags;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  HotkeyState state({{}, {}, [tx = tx] { tx.send(HotkeyEvent::kCorrection); }},
                    parse_hotkey_combo("ctrl+win"), parse_hotkey_combo("win+ctrl+delete"),
                    clock.mono_now());
  ::testing::internal::CaptureStderr();
  state.keep_correction_keys(**grab);
  const std::vector<unsigned long> combination = {XK_Control_L, XK_Super_L, XK_Delete};
  const auto press = [&](bool down) {
    for (std::size_t i = 0; i < combination.size(); ++i) {
      key(combination[down ? i : combination.size() - 1 - i], down);
    }
  };
  {
    std::jthread loop(
        [&](std::stop_token stop) { hotkey_poll_loop(state, *keyboard, clock, flags, stop); });
    press(true);
    EXPECT_EQ(XGrabKeyboard(driver_, DefaultRootWindow(driver_), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              AlreadyGrabbed)
        << "the held combination is not the grab's";
    EXPECT_EQ(rx.recv_timeout(5s).value, HotkeyEvent::kCorrection);
    press(false);
    loop.request_stop();
    clock.advance(1h);
  }

  testing::RecordingEvents events;
  CountedReads keys(*keyboard);
  HotkeyCaptureFlags capture_flags;
  std::jthread capture([&, generation = capture_flags.begin_capture()] {
    hotkey_capture_loop({events, keys, system_clock(), capture_flags, nullptr}, "id", generation);
  });
  // Ends the capture before its thread is joined, whichever way the test leaves.
  const std::unique_ptr<HotkeyCaptureFlags, void (*)(HotkeyCaptureFlags*)> cancel_capture(
      &capture_flags, [](HotkeyCaptureFlags* f) { f->cancel(); });
  // Past the first sweep over every name, which found nothing held: the capture is armed.
  ASSERT_TRUE(testutil::eventually([&] { return keys.reads() > capture_key_names().size(); }));
  // Whether the last event of that name carried the three tokens.
  const auto carried_all_three = [&](const std::string& event) {
    Json tokens;
    for (const auto& [name, payload] : events.sent()) {
      if (name == event) tokens = payload["tokens"];
    }
    return tokens == Json({"ctrl", "win", "delete"});
  };
  press(true);
  EXPECT_TRUE(testutil::eventually([&] { return carried_all_three("hotkey:capture-update"); }));
  press(false);
  EXPECT_TRUE(testutil::eventually([&] { return carried_all_three("hotkey:capture-complete"); }));
  (void)::testing::internal::GetCapturedStderr();
}

// Forwards to the X11 keyboard and notes each wait: the time it was given, how long it took and
// how it ended.
class NotedWaits : public platform::KeyState {
 public:
  explicit NotedWaits(platform::KeyState& keys) : keys_(keys) {}
  bool is_vk_down(platform::VirtualKey vk) override { return keys_.is_vk_down(vk); }
  platform::KeyWait wait_for_activity(std::chrono::nanoseconds timeout) override {
    const auto started = steady_clock::now();
    const platform::KeyWait result = keys_.wait_for_activity(timeout);
    std::lock_guard lock(mu_);
    waits_.push_back({timeout, steady_clock::now() - started, result});
    return result;
  }
  struct Wait {
    std::chrono::nanoseconds timeout;
    steady_clock::duration took;
    platform::KeyWait result;
  };
  std::vector<Wait> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  platform::KeyState& keys_;
  std::mutex mu_;
  std::vector<Wait> waits_;
};

TEST_F(HotkeyPollOnXvfb, TicksEvery20msWhileNothingHappens) {
  auto keyboard = open_keyboard();
  ASSERT_NE(keyboard, nullptr);
  NotedWaits keys(*keyboard);
  HotkeyCaptureFlags flags;
  HotkeyState state({}, parse_hotkey_combo("ctrl+win"), parse_hotkey_combo("win+ctrl+delete"),
                    system_clock().mono_now());
  ::testing::internal::CaptureStderr();
  {
    std::jthread loop(
        [&](std::stop_token stop) { hotkey_poll_loop(state, keys, system_clock(), flags, stop); });
    std::this_thread::sleep_for(400ms);
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::vector<NotedWaits::Wait> waits = keys.waits();
  ASSERT_GE(waits.size(), 5u) << "about 20 in 400 ms";
  // The first wait may end at once for what came in with the first reading.
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].timeout, 20ms);
    EXPECT_EQ(waits[i].result, platform::KeyWait::kQuiet) << i;
    EXPECT_GE(waits[i].took, 20ms) << i;
  }
}

}  // namespace
}  // namespace talvero::engine
