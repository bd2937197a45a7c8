// fernhand's paste keys against a client that grabs the keyboard for a millisecond or two every
// few dozen: the keys go out in this process through the X11 desktop, as fernhand sends them
// (after its keyboard check), a thousand times against one desktop. A paste reported as
// delivered must have reached the target, and none of its keys the grabber.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "keyboard_wait.h"
#include "paste_input.h"
#include "talvero/platform/x11_paste_desktop.h"
#include "x_session.h"

// Xlib's macros (None, Bool, ...) last, after gtest's templates.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace talvero::fernhand_e2e {
namespace {

using platform::KeyDelivery;

constexpr milliseconds kLimit(20000);
constexpr int kTries = 1000;

// A client of its own that grabs the keyboard for 1-2 ms every 15-30 ms, and counts the presses
// of V that its grabs took.
class GrabLoop {
 public:
  explicit GrabLoop(const std::string& display)
      : d_(XOpenDisplay(display.c_str())), v_(XKeysymToKeycode(d_, XK_v)) {
    thread_ = std::thread([this] { run(); });
  }
  ~GrabLoop() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

  // The presses of V it received since the last call; every event the server sent it before
  // this call is in.
  int take_v_presses() {
    std::lock_guard lock(mu_);
    XSync(d_, False);
    int count = 0;
    XEvent event;
    while (XCheckTypedEvent(d_, KeyPress, &event)) count += event.xkey.keycode == v_;
    return count;
  }
  int grabs() {
    std::lock_guard lock(mu_);
    return grabs_;
  }

 private:
  void run() {
    std::mt19937 random(54);  // the same rhythm every run
    std::uniform_int_distribution<int> hold_us(1000, 2000), pause_us(15000, 30000);
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (XGrabKeyboard(d_, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime) == GrabSuccess) {
          ++grabs_;
        }
        XSync(d_, False);
        std::this_thread::sleep_for(std::chrono::microseconds(hold_us(random)));
        XUngrabKeyboard(d_, CurrentTime);
        XSync(d_, False);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
  }

  Display* d_;
  KeyCode v_;
  std::mutex mu_;
  int grabs_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(KeyDelivery, AGrabThatComesAndGoesTakesNoPasteReportedAsDelivered) {
  std::string why;
  std::unique_ptr<XSession> x = XSession::start(/*window_manager=*/true, &why);
  if (!x) GTEST_SKIP() << why;
  // The target: a paste_target that holds the focus and reports each Ctrl+V it receives (with
  // no clipboard owner, as "paste failed").
  Process target({PASTE_TARGET_BINARY}, x->env());
  std::optional<std::string> ready = target.read_line(kLimit);
  std::optional<TargetWindows> windows = ready ? parse_ready_line(*ready) : std::nullopt;
  ASSERT_TRUE(windows) << ready.value_or("<nothing>");
  ASSERT_TRUE(x->wait_for_focus(windows->top, kLimit));
  ASSERT_EQ(setenv("DISPLAY", x->display_name().c_str(), 1), 0);
  std::unique_ptr<platform::PasteDesktop> desktop = platform::make_x11_paste_desktop();

  std::ostringstream out, err;
  fernhand::PasteEnv env;
  env.out = &out;
  env.err = &err;
  env.debug_enabled = [] { return false; };
  env.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };

  GrabLoop grabber(x->display_name());
  int delivered = 0, taken = 0, missed = 0, waited_out = 0;
  for (int i = 0; i < kTries; ++i) {
    if (!fernhand::wait_for_free_keyboard(*desktop, windows->top, env)) {
      ++waited_out;  // fernhand fails such a paste before any key goes out
      continue;
    }
    auto sent = fernhand::send_paste_keys(*desktop, fernhand::PasteKeys::kCtrlV, windows->top);
    ASSERT_TRUE(sent.ok()) << sent.error();
    const int presses_taken = grabber.take_v_presses();
    switch (*sent) {
      case KeyDelivery::kTarget:
        ++delivered;
        ASSERT_EQ(presses_taken, 0) << "try " << i << " was reported delivered";
        break;
      case KeyDelivery::kElsewhere:
        ++taken;
        EXPECT_EQ(presses_taken, 1) << "try " << i;
        break;
      case KeyDelivery::kNowhere:
        ++missed;
        break;
    }
  }
  RecordProperty("grabs", grabber.grabs());
  RecordProperty("taken_by_the_grab", taken);
  std::cout << delivered << " delivered, " << taken << " taken by " << grabber.grabs() << " grabs, "
            << missed << " not told, " << waited_out << " waited out\n";

  // Every paste reported as delivered reached the target.
  for (int i = 0; i < delivered; ++i) {
    std::optional<std::string> line = target.read_line(kLimit);
    ASSERT_TRUE(line) << "the target reported " << i << " of " << delivered << " pastes";
    ASSERT_TRUE(*line == "paste failed" || line->rfind("pasted ", 0) == 0) << *line;
  }
}

}  // namespace
}  // namespace talvero::fernhand_e2e
