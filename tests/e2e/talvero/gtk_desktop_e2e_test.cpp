// talvero on its desktop backend (GTK and WebKitGTK windows, chosen because a display is set)
// on openbox and Xvfb: a dictation into the outside window in front; a second start hands over
// to the running instance, which brings its main window to the front; a dictation made while
// that window is in front goes into the outside window of the earlier press, never into
// Talvero's own; SIGTERM ends it with 0. Every page loads at start: after a start in the
// background the correction window takes every key typed into it at its first opening, and the
// main page keeps the autostart entry to its setting. The correction hotkey opens and closes the
// correction window and never reaches the window in front.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <utility>

#include "support/dictation_desk.h"
#include "support/xtest_keys.h"
#include "talvero/common/testing.h"

// Xlib's macros (None, Bool, ...) last, after gtest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/screen_pixels.h"
#include "x11/key_witness.h"

namespace talvero::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What the learned rule turns the recognised text into ("Grüße" becomes "Grüsse").
const std::string kWritten = "Guten Morgen. Heute ist ein Test und Grüsse.";

// _NET_WM_PID of a window, which GTK sets on its toplevels; 0 when it has none.
long window_pid(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

std::string window_title(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

std::string last_history_text(const std::string& lines) {
  std::istringstream in(lines);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  auto value = parse_json_strict(last);
  return value && (*value)["text"].is_string() ? (*value)["text"].get<std::string>() : "";
}

class GtkDesktopE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desk_ = DictationDesk::open(dir_.path(), &why);
    if (!desk_) GTEST_SKIP() << why;
  }

  bool model_ready() const {
    return desk_->user().session_log().find("model ready") != std::string::npos;
  }

  // The package, the record hotkey and the learned rule that `dictate_into_the_target` needs.
  void lay_out_for_dictation() {
    const TestUserFolders& user = desk_->user();
    user.install_package("nvidia-gpu", Recognizer::kToneCode);
    user.write_settings(Json{{"hotkey", kRecordHotkey}});
    user.add_learned_correction("Viele Grüße an dich", "Viele Grüsse an dich", "Grüsse");
  }

  // One dictation; the text must land in the paste target, and in the history.
  void dictate_into_the_target() {
    const TestUserFolders& user = desk_->user();
    ASSERT_TRUE(desk_->dictate_watching_the_log(
        concat({silence_ms(200), tone_code("Guten Morgen. Heute ist ein Test und Grüße."),
                silence_ms(800)})))
        << "no recording began\n"
        << user.session_log();
    EXPECT_EQ(desk_->target_says(60s), "pasted " + std::to_string(kWritten.size()))
        << user.session_log();
    EXPECT_EQ(desk_->pasted(), kWritten);
    EXPECT_EQ(last_history_text(user.transcripts()), kWritten);
  }

  // Nothing composites on openbox: the correction window, 600 x 300 with corners of radius 18, is
  // cut to its rounded frame, so that its corners show what `before` showed there, not black.
  void expect_rounded_corners(Window window, const ScreenArea& before) {
    Display* display = desk_->x().display();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &a));
    ASSERT_EQ(std::pair(a.width, a.height), std::pair(600, 300));
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    ASSERT_TRUE(x >= 0 && y >= 0 && x + 600 <= before.width && y + 300 <= before.height);
    constexpr std::uint32_t kShell = 0x0e1013;  // the page's frame colour, in its header
    ScreenArea now;
    const bool drawn = testutil::eventually([&] {
      now = screen_area(display, x, y, 600, 300);
      return now.complete() && now.at(300, 8) == kShell;
    });
    ASSERT_TRUE(drawn) << std::hex << (now.complete() ? now.at(300, 8) : 0);
    // The 5 x 5 pixels in each corner lie wholly outside the quarter circle.
    for (auto [cx, cy] : {std::pair{0, 0}, {595, 0}, {0, 295}, {595, 295}}) {
      EXPECT_FALSE(shape_contains(display, window, cx + (cx ? 4 : 0), cy + (cy ? 4 : 0)));
      for (int py = cy; py < cy + 5; ++py) {
        for (int px = cx; px < cx + 5; ++px) {
          ASSERT_NE(before.at(x + px, y + py), 0u) << "black behind the corner says nothing";
          ASSERT_EQ(now.at(px, py), before.at(x + px, y + py))
              << "corner pixel " << px << "," << py;
        }
      }
    }
    EXPECT_TRUE(shape_contains(display, window, 300, 150));
    EXPECT_TRUE(shape_contains(display, window, 0, 150));
  }

  testutil::TempDir dir_;
  std::unique_ptr<DictationDesk> desk_;
};

TEST_F(GtkDesktopE2e, ASecondStartBringsMainForwardAndADictationThenGoesIntoThePreviousWindow) {
  const TestUserFolders& user = desk_->user();
  lay_out_for_dictation();
  auto first = desk_->start_talvero_on_desktop();
  ASSERT_TRUE(testutil::eventually([&] { return model_ready(); }, 90s)) << user.session_log();
  EXPECT_THAT(user.session_log(), Not(HasSubstr("gtk shell unavailable")));
  // Started in the background: the outside window keeps the front and gets the text.
  EXPECT_EQ(desk_->x().active_window(), desk_->target());
  ASSERT_NO_FATAL_FAILURE(dictate_into_the_target());

  auto second = desk_->start_talvero_on_desktop({"--background"}, true);
  std::string out, err;
  EXPECT_TRUE(second->read_to_eof(&out, &err, 20s));
  EXPECT_EQ(second->wait(5s), 0) << out << err;
  Display* display = desk_->x().display();
  Window main = 0;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        const Window active = desk_->x().active_window();
        if (active == desk_->target() || window_pid(display, active) != first->pid()) return false;
        main = active;
        return true;
      },
      20s))
      << "the first instance's main window did not come to the front";
  EXPECT_EQ(window_title(display, main), "Talvero");
  EXPECT_TRUE(desk_->x().is_mapped(main));

  ASSERT_NO_FATAL_FAILURE(dictate_into_the_target());
  // The press saw Talvero's own window in front and took the outside one of the earlier press.
  EXPECT_THAT(user.session_log(),
              HasSubstr(fmt::format("[runtime] press: foreground=Some({}) captured=Some({})", main,
                                    desk_->target())));

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(20s), 0);
}

// On a start that shows the main window, the overlay's page waits for the main window's first
// frames (or the end of the wait for its show), so that it does not hold them up in the web
// process both share. No package is installed, so no model comes ready to show the overlay, which
// would load its page at once.
TEST_F(GtkDesktopE2e, OnAStartThatShowsTheMainWindowTheOverlaysPageFollowsItsFirstFrames) {
  const TestUserFolders& user = desk_->user();
  auto talvero = desk_->start_talvero_on_desktop({});
  const std::string overlay_mounted = "[ui:info] overlay window mounted";
  ASSERT_TRUE(testutil::eventually(
      [&] { return user.session_log().find(overlay_mounted) != std::string::npos; }, 60s))
      << user.session_log();
  const std::string log = user.session_log();
  const std::size_t released =
      std::min({log.find("[app] ui reported first frame"), log.find("[app] main window shown ("),
                log.find("[shell] main was not shown within")});
  ASSERT_NE(released, std::string::npos) << log;
  EXPECT_GT(log.find(overlay_mounted), released) << log;
  EXPECT_LT(log.find("[ui:info] main window mounted"), log.find(overlay_mounted)) << log;
  ::kill(talvero->pid(), SIGTERM);
  EXPECT_EQ(talvero->wait(20s), 0);
}

// Presses and lets go each key in turn.
void type_keys(Display* display, const std::vector<KeySym>& keys) {
  for (KeySym key : keys) {
    press_keys(display, {key}, true);
    press_keys(display, {key}, false);
  }
}

// Started in the background, talvero loads its hidden pages after the overlay's: the main page
// writes the autostart entry (its setting unset means on), and the first correction hotkey opens
// a correction window whose page is already there. Keys typed the moment it has the focus, before
// its page has even asked for the last text, end up after that text.
TEST_F(GtkDesktopE2e, AfterABackgroundStartTheFirstCorrectionWindowKeepsEveryKeyTypedIntoIt) {
  const TestUserFolders& user = desk_->user();
  user.install_package("nvidia-gpu", Recognizer::kToneCode);
  user.write_settings(Json{{"hotkey", kRecordHotkey}, {"correct_hotkey", "ctrl+f10"}});
  user.add_learned_correction("Viele Grüße an dich", "Viele Grüsse an dich", "Grüsse");
  auto talvero = desk_->start_talvero_on_desktop();
  const fs::path autostart = dir_.path() / "user/config/autostart/talvero.desktop";
  EXPECT_TRUE(testutil::eventually([&] { return fs::exists(autostart); }, 60s))
      << "the hidden main page did not sync the autostart entry\n"
      << user.session_log();
  ASSERT_TRUE(testutil::eventually([&] { return model_ready(); }, 90s)) << user.session_log();
  ASSERT_NO_FATAL_FAILURE(dictate_into_the_target());

  Display* display = desk_->x().display();
  // What the screen shows before the window comes, on a desktop of the test's own colour: its
  // rounded corners must keep showing it.
  XSetWindowBackground(display, DefaultRootWindow(display), 0xff00ff);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  const ScreenArea before = screen_area(display, 0, 0, screen_width, screen_height);
  ASSERT_TRUE(before.complete());
  press_keys(display, {XK_Control_L, XK_F10}, true);
  const bool pressed = testutil::eventually(
      [&] { return user.session_log().find("correction hotkey pressed") != std::string::npos; },
      20s);
  press_keys(display, {XK_Control_L, XK_F10}, false);
  ASSERT_TRUE(pressed) << user.session_log();
  ASSERT_TRUE(testutil::eventually(
      [&] {
        const Window active = desk_->x().active_window();
        return active != desk_->target() && window_pid(display, active) == talvero->pid();
      },
      20s))
      << "the correction window did not take the focus\n"
      << user.session_log();
  ASSERT_NO_FATAL_FAILURE(expect_rounded_corners(desk_->x().active_window(), before));
  type_keys(display, {XK_space, XK_g, XK_u, XK_t, XK_Return});

  const fs::path corrections = user.data_root() / "logs/corrections.jsonl";
  // The learned correction laid out above is the file's first line; the window's is the next.
  Json correction;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        std::istringstream lines(testutil::read_file(corrections));
        std::string line;
        for (int n = 0; n < 2; ++n) {
          if (!std::getline(lines, line)) return false;
        }
        auto parsed = parse_json_strict(line);
        if (parsed) correction = *parsed;
        return parsed.ok();
      },
      30s))
      << user.session_log();
  EXPECT_EQ(correction["original"], kWritten) << correction;
  EXPECT_EQ(correction["corrected"], kWritten + " gut") << correction;
  const std::string log = user.session_log();
  EXPECT_LT(log.find("[ui:info] correction window mounted"), log.find("correction hotkey pressed"))
      << "the correction page loaded at the hotkey, not at start\n"
      << log;
  ::kill(talvero->pid(), SIGTERM);
  EXPECT_EQ(talvero->wait(20s), 0);
}

// A press let go too soon on the desktop: the overlay's window grows to the right of its pill for
// the message, cut to the pill and the text where nothing composites, and after its few seconds
// returns to its place and size, cut to the pill alone.
TEST_F(GtkDesktopE2e, AMessageGrowsTheOverlaysWindowBesideItsPillAndBack) {
  const TestUserFolders& user = desk_->user();
  user.install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
  user.write_settings(Json{{"hotkey", kRecordHotkey}});
  auto talvero = desk_->start_talvero_on_desktop();
  ASSERT_TRUE(testutil::eventually([&] { return model_ready(); }, 90s)) << user.session_log();
  Display* display = desk_->x().display();
  Window overlay = 0;
  auto overlay_geometry = [&] { return geometry(display, overlay).value_or(Geometry{}); };
  ASSERT_TRUE(testutil::eventually(
      [&] {
        for (Window w : drawing_windows_of(display, talvero->pid())) {
          auto g = geometry(display, w);
          if (g && g->width == 52 && g->height == 34 && g->viewable) overlay = w;
        }
        // Its page listens, and has cut the window to the pill.
        return overlay != 0 &&
               user.session_log().find("[ui:info] overlay window mounted") != std::string::npos &&
               shape_contains(display, overlay, 26, 17) && !shape_contains(display, overlay, 2, 2);
      },
      30s))
      << user.session_log();
  const Geometry rest = overlay_geometry();

  ASSERT_TRUE(desk_->dictate_watching_the_log(silence_ms(60))) << user.session_log();
  ASSERT_TRUE(testutil::eventually([&] { return overlay_geometry().width > 52 + 100; }, 20s))
      << user.session_log();
  const Geometry grown = overlay_geometry();
  EXPECT_EQ(std::pair(grown.x, grown.y), std::pair(rest.x, rest.y));
  EXPECT_EQ(grown.height, 34);
  EXPECT_TRUE(grown.viewable);
  // The pill and, once the page has laid it out, the text's bubble beside it.
  EXPECT_TRUE(testutil::eventually([&] {
    return shape_contains(display, overlay, 26, 17) &&
           shape_contains(display, overlay, grown.width - 20, 17);
  })) << user.session_log();
  EXPECT_FALSE(shape_contains(display, overlay, 2, 2));

  EXPECT_TRUE(testutil::eventually([&] { return overlay_geometry() == rest; }, 20s))
      << overlay_geometry().width;
  EXPECT_FALSE(shape_contains(display, overlay, 51, 17));
  EXPECT_TRUE(shape_contains(display, overlay, 26, 17));
  EXPECT_THAT(user.session_log(), Not(HasSubstr("overlay_message")));
  ::kill(talvero->pid(), SIGTERM);
  EXPECT_EQ(talvero->wait(20s), 0);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The default correction hotkey, Super+Ctrl+Delete, is Talvero's alone: the window in front gets
// its modifiers (which are the record hotkey's default keys) but never its Delete, whatever the
// state of Caps Lock and Num Lock, and each press toggles the correction window.
TEST_F(GtkDesktopE2e, TheCorrectionHotkeyTogglesTheWindowAndNeverReachesTheWindowInFront) {
  const TestUserFolders& user = desk_->user();
  lay_out_for_dictation();
  auto talvero = desk_->start_talvero_on_desktop();
  // "runtime online" follows the engine start, which reserves the hotkey.
  ASSERT_TRUE(testutil::eventually(
      [&] {
        return model_ready() && user.session_log().find("runtime online") != std::string::npos;
      },
      90s))
      << user.session_log();
  ASSERT_NO_FATAL_FAILURE(dictate_into_the_target());
  EXPECT_THAT(user.session_log(), Not(HasSubstr("correction hotkey not reserved")));

  Display* display = desk_->x().display();
  platform::KeyWitness witness(desk_->x().display_name());
  ASSERT_NE(witness.window(), 0u);
  const auto bring_witness_forward = [&] {
    witness.take_focus();
    return desk_->x().wait_for_active(witness.window(), 10s);
  };
  // Keys held until the program's log has the line once more.
  const auto press_until_logged = [&](const std::vector<KeySym>& keys, const std::string& line) {
    const std::size_t before = count_of(user.session_log(), line);
    press_keys(display, keys, true);
    const bool seen =
        testutil::eventually([&] { return count_of(user.session_log(), line) > before; }, 20s);
    press_keys(display, keys, false);
    return seen;
  };
  const auto press_hotkey = [&] {
    return press_until_logged({XK_Control_L, XK_Super_L, XK_Delete},
                              "[runtime] correction hotkey pressed (last_text? true)");
  };
  // The listener sees keys only as they are when it reads them: a release followed by the next
  // press before its thread ran again would go unseen. A record press and release, which it
  // logs, show that it has read the keys since the last hotkey was let go.
  const auto listener_caught_up = [&] {
    const std::size_t releases = count_of(user.session_log(), "[runtime] release");
    return press_until_logged({XK_Control_L, XK_F9}, "[runtime] press:") &&
           testutil::eventually(
               [&] { return count_of(user.session_log(), "[runtime] release") > releases; }, 20s);
  };
  struct Locks {
    bool caps;
    bool num;
  };
  for (const Locks locks : {Locks{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "caps lock " << locks.caps << ", num lock " << locks.num);
    ASSERT_TRUE(bring_witness_forward());
    ASSERT_TRUE(platform::set_lock(display, XK_Caps_Lock, locks.caps));
    ASSERT_TRUE(platform::set_lock(display, XK_Num_Lock, locks.num));
    ASSERT_TRUE(listener_caught_up()) << user.session_log();
    (void)witness.keys_sent(display);
    ASSERT_TRUE(press_hotkey()) << user.session_log();
    // The correction window is Talvero's one of 600 x 300.
    Window active = 0;
    XWindowAttributes size{};
    ASSERT_TRUE(testutil::eventually(
        [&] {
          active = desk_->x().active_window();
          return active != 0 && window_pid(display, active) == talvero->pid() &&
                 XGetWindowAttributes(display, active, &size) && size.width == 600 &&
                 size.height == 300;
        },
        20s))
        << "the correction window did not open; in front: " << active << " \""
        << window_title(display, active) << "\" " << size.width << "x" << size.height << "\n"
        << user.session_log();
    const Window correction = active;
    ASSERT_TRUE(listener_caught_up()) << user.session_log();
    ASSERT_TRUE(press_hotkey()) << user.session_log();
    EXPECT_TRUE(testutil::eventually([&] { return !desk_->x().is_mapped(correction); }, 20s))
        << "the second press did not hide it";

    ASSERT_TRUE(bring_witness_forward());
    bool arrived = false;
    EXPECT_EQ(witness.keys_sent(display, &arrived),
              (std::vector<KeySym>{XK_Control_L, XK_Super_L}));
    EXPECT_TRUE(arrived);
  }
  ::kill(talvero->pid(), SIGTERM);
  EXPECT_EQ(talvero->wait(20s), 0);
}

}  // namespace
}  // namespace talvero::e2e
