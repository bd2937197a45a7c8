// The overlay of talvero on its desktop backend, on a desktop that composites (xfwm4 with its
// compositor) beside one that does not (openbox), read back from the X server's screen: the
// resting pill before and after a dictation, the switch when the compositor goes away and comes
// back while the program runs, the overlay shown only while recording where nothing composites,
// and a dragged overlay's place across a restart.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/dictation_desk.h"
#include "talvero/common/testing.h"

// Xlib's macros (None, Bool, ...) last, after gtest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/desktop_windows.h"
#include "support/screen_pixels.h"

namespace talvero::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fernhand_e2e::WindowManager;

constexpr std::uint32_t kDesktop = 0xffffff;

const char* name_of(WindowManager wm) {
  return wm == WindowManager::kOpenbox ? "openbox" : "xfwm4 with compositing";
}

// The desktop in one colour, also for a compositor, which paints the root from the pixmap that
// _XROOTPMAP_ID names.
void paint_desktop(Display* d, std::uint32_t rgb) {
  const ::Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);
  const unsigned width = static_cast<unsigned>(DisplayWidth(d, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(d, screen));
  Pixmap pixmap =
      XCreatePixmap(d, root, width, height, static_cast<unsigned>(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, pixmap, gc, 0, 0, width, height);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pixmap), 1);
  }
  XClearWindow(d, root);
  XSync(d, False);
}

// What the overlay's 52 x 34 window shows, around the centre of its pill.
struct OverlayPicture {
  ScreenArea area;
  int differing = 0;  // pixels that are not the desktop's
  int dark = 0;       // of those, the rim's
  // Pixels of the picture that a look's own drawing does not explain.
  int stray = 0;

  std::string describe() const {
    std::string rows = fmt::format("{} differ, {} dark, {} stray\n", differing, dark, stray);
    if (!area.complete()) return rows + "(not read)";
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const std::uint32_t at = area.at(x, y);
        rows += at == kDesktop ? '.' : e2e::dark(at) ? '#' : 'o';
      }
      rows += '\n';
    }
    // The middle column's colours, from the top.
    for (int y = 0; y < area.height; ++y)
      rows += fmt::format("{:06x} ", area.at(area.width / 2, y));
    return rows;
  }
};

// The resting pill: a segment of half length 15 with ends of radius 3, its rim 1.5 around it.
double pill_distance(double dx, double dy) {
  return std::hypot(std::max(std::abs(dx) - 15, 0.0), dy) - 3;
}

// The picture at `g`, judged as the resting pill: its body lit, the area 2.5 px beyond its
// outline the desktop's, the band between free for the rim and the smoothed edge.
OverlayPicture resting_pill_at(Display* d, const Geometry& g) {
  OverlayPicture p;
  p.area = screen_area(d, g.x, g.y, g.width, g.height);
  if (!p.area.complete()) return p;
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      const std::uint32_t at = p.area.at(x, y);
      const double distance = pill_distance(x - g.width / 2 + 0.5, y - g.height / 2 + 0.5);
      if (at != kDesktop) ++p.differing;
      if (at != kDesktop && dark(at)) ++p.dark;
      if ((distance > 2.5 && at != kDesktop) || (distance < -1 && (dark(at) || at == kDesktop))) {
        ++p.stray;
      }
    }
  }
  return p;
}

// Pixel for pixel, within a few steps of each channel: under a compositor the faint light of
// the resting pill's energy, which grows with its phases, moves a pixel by a step or two.
bool looks_alike(const ScreenArea& a, const ScreenArea& b) {
  if (!a.complete() || !b.complete() || a.pixels.size() != b.pixels.size()) return false;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int x = static_cast<int>((a.pixels[i] >> shift) & 0xff);
      const int y = static_cast<int>((b.pixels[i] >> shift) & 0xff);
      if (std::abs(x - y) > 3) return false;
    }
  }
  return true;
}

bool is_resting_pill(const OverlayPicture& p) {
  return p.area.complete() && p.stray == 0 && p.differing > 0;
}

class OverlayDesktopE2e : public ::testing::Test {
 protected:
  // A desktop of its own under `wm`, painted white, with the package and settings laid out.
  bool open(WindowManager wm, const Json& settings) {
    std::string why;
    desk_.reset();
    dir_.emplace();
    desk_ = DictationDesk::open(dir_->path(), &why, wm);
    if (!desk_) {
      skip_reason_ = why;
      return false;
    }
    desk_->user().install_package("nvidia-gpu", Recognizer::kToneCode);
    desk_->user().write_settings(settings);
    paint_desktop(display(), kDesktop);
    return true;
  }

  Display* display() { return desk_->x().display(); }
  std::string log() const { return desk_->user().session_log(); }

  // Starts talvero in the background and waits for its model and its overlay's window, on the
  // screen when `shown`; 0 when there is none.
  ::Window start_with_overlay(bool shown = true) {
    talvero_ = desk_->start_talvero_on_desktop();
    EXPECT_TRUE(
        testutil::eventually([&] { return log().find("model ready") != std::string::npos; }, 90s))
        << log();
    ::Window overlay = 0;
    EXPECT_TRUE(testutil::eventually(
        [&] {
          overlay = window_of_size(display(), talvero_->pid(), 52, 34);
          return overlay != 0 && (!shown || geometry(display(), overlay)->viewable);
        },
        30s))
        << "the overlay was not shown\n"
        << log();
    return overlay;
  }

  void stop() {
    ::kill(talvero_->pid(), SIGTERM);
    EXPECT_EQ(talvero_->wait(20s), 0);
    talvero_.reset();
  }

  // Waits until the overlay shows the resting pill, and gives the picture it showed last.
  OverlayPicture expect_resting_pill(::Window overlay, const std::string& when) {
    OverlayPicture p;
    const bool shown = testutil::eventually([&] {
      p = resting_pill_at(display(), *geometry(display(), overlay));
      return is_resting_pill(p);
    });
    EXPECT_TRUE(shown) << when << "\n" << p.describe();
    return p;
  }

  // The compositor goes away while talvero runs (openbox takes over the screen): the overlay is
  // cut to its drawn outline, so the white shows around the pill instead of black; with the
  // compositor back it has its whole area again, the pill on clear pixels.
  void expect_switch_with_the_compositor(::Window overlay) {
    std::string why;
    ASSERT_TRUE(desk_->x().replace_window_manager(WindowManager::kOpenbox, &why)) << why;
    ASSERT_FALSE(desk_->x().compositing());
    EXPECT_TRUE(testutil::eventually([&] {
      return !shape_contains(display(), overlay, 0, 0) &&
             shape_contains(display(), overlay, 26, 17);
    })) << "the overlay was not cut to its outline\n"
        << log();
    expect_resting_pill(overlay, "once the compositor went away");
    ASSERT_TRUE(desk_->x().replace_window_manager(WindowManager::kXfwm4Compositing, &why)) << why;
    EXPECT_TRUE(testutil::eventually([&] { return shape_contains(display(), overlay, 0, 0); }))
        << "the overlay did not get its whole area back";
    expect_resting_pill(overlay, "once the compositor came back");
  }

  std::optional<testutil::TempDir> dir_;
  std::unique_ptr<DictationDesk> desk_;
  std::unique_ptr<fernhand_e2e::Process> talvero_;
  std::string skip_reason_;
};

// The resting pill over a white window, before any dictation and after one, under xfwm4 with its
// compositor as under openbox: pixels of the pill and its rim alone differ from the white (no
// dark disc of the open look, no box around it), as many under either, and after the dictation's
// animations the very picture of before.
TEST_F(OverlayDesktopE2e,
       UnderACompositorTheOverlayShowsThePillAsWithoutOneBeforeAndAfterADictation) {
  std::vector<OverlayPicture> resting;
  for (WindowManager wm : {WindowManager::kOpenbox, WindowManager::kXfwm4Compositing}) {
    SCOPED_TRACE(name_of(wm));
    if (!open(wm, Json{{"hotkey", kRecordHotkey}})) GTEST_SKIP() << skip_reason_;
    EXPECT_EQ(desk_->x().compositing(), wm == WindowManager::kXfwm4Compositing);
    const ::Window overlay = start_with_overlay();
    ASSERT_NE(overlay, 0u);
    const OverlayPicture before = expect_resting_pill(overlay, "before the first dictation");
    ASSERT_TRUE(desk_->dictate_watching_the_log(
        concat({silence_ms(200), tone_code("Guten Morgen. Heute ist ein Test."), silence_ms(800)})))
        << log();
    ASSERT_TRUE(desk_->target_says(60s)) << log();
    OverlayPicture after;
    EXPECT_TRUE(testutil::eventually([&] {
      after = resting_pill_at(display(), *geometry(display(), overlay));
      return looks_alike(after.area, before.area);
    })) << "after a dictation\n"
        << after.describe() << "before it\n"
        << before.describe();
    resting.push_back(before);
    if (wm == WindowManager::kXfwm4Compositing) expect_switch_with_the_compositor(overlay);
    stop();
  }
  // Without a compositor the edge is cut to whole pixels, with one it blends with the white: the
  // counts may differ by a few pixels along the outline.
  EXPECT_NEAR(resting[1].differing, resting[0].differing, resting[0].differing / 10)
      << resting[0].describe() << resting[1].describe();
}

// With overlay_show_only_while_recording on and no compositor, the hidden overlay is cut to
// nothing; a recording shows its lit dot on the screen while the hotkey is held.
TEST_F(OverlayDesktopE2e, WithoutACompositorTheOverlayShownOnlyWhileRecordingShowsTheDictation) {
  if (!open(WindowManager::kOpenbox,
            Json{{"hotkey", kRecordHotkey}, {"overlay_show_only_while_recording", true}})) {
    GTEST_SKIP() << skip_reason_;
  }
  const ::Window overlay = start_with_overlay(false);
  ASSERT_NE(overlay, 0u);
  // The dictation holds the hotkey from another thread, this one reads the screen over a
  // connection of its own; the long silence keeps the recording open on a loaded machine.
  Display* screen = XOpenDisplay(desk_->x().display_name().c_str());
  ASSERT_NE(screen, nullptr);
  std::atomic<bool> dictated{false};
  std::thread dictation([&] {
    desk_->dictate_watching_the_log(concat(
        {silence_ms(200), tone_code("Guten Morgen. Heute ist ein Test."), silence_ms(10000)}));
    dictated = true;
  });
  OverlayPicture p;
  bool shown = false;
  testutil::eventually(
      [&] {
        const auto g = geometry(screen, overlay);
        if (g && g->viewable) p = resting_pill_at(screen, *g);
        shown = p.differing > p.dark;
        return shown || dictated;
      },
      60s);
  dictation.join();
  XCloseDisplay(screen);
  EXPECT_TRUE(shown) << "the recording did not show the overlay\n" << p.describe() << log();
  ASSERT_TRUE(desk_->target_says(60s)) << log();
  stop();
}

// The top-level window that holds `window` (a window manager's frame, or itself): where the
// shell's outer position is.
::Window frame_of(Display* d, ::Window window) {
  for (;;) {
    ::Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root || parent == None) return window;
    window = parent;
  }
}

// The position saved in the settings file; none while it holds none.
std::optional<std::pair<long, long>> saved_position(const fs::path& settings_file) {
  auto settings = parse_json_strict(testutil::read_file(settings_file));
  if (!settings || !settings->is_object() ||
      !(*settings)["overlay_position_x"].is_number_integer() ||
      !(*settings)["overlay_position_y"].is_number_integer()) {
    return std::nullopt;
  }
  return std::pair{(*settings)["overlay_position_x"].get<long>(),
                   (*settings)["overlay_position_y"].get<long>()};
}

// With "Overlay frei verschieben" on, the overlay dragged through the window manager keeps its
// place: the drag's end saves where the window manager put it, and the next start puts it there.
TEST_F(OverlayDesktopE2e, ADraggedOverlayIsWhereItWasPutAfterARestart) {
  for (WindowManager wm : {WindowManager::kOpenbox, WindowManager::kXfwm4Compositing}) {
    SCOPED_TRACE(name_of(wm));
    if (!open(wm, Json{{"hotkey", kRecordHotkey}, {"overlay_freely_movable", true}})) {
      GTEST_SKIP() << skip_reason_;
    }
    const fs::path settings_file = desk_->user().data_root() / "config/settings.json";
    ::Window overlay = start_with_overlay();
    ASSERT_NE(overlay, 0u);
    expect_resting_pill(overlay, "before the drag");
    const Geometry start = *geometry(display(), frame_of(display(), overlay));
    const Geometry inside = *geometry(display(), overlay);
    const int x = inside.x + 26, y = inside.y + 17;
    move_pointer(display(), x, y);

    // The move shows as the window following the pointer; each look steps the pointer, so that a
    // move that has just started sees motion.
    press_button(display(), true);
    int step = 0;
    const bool moved = testutil::eventually(
        [&] {
          move_pointer(display(), x - 300 + (++step % 2), y - 200);
          return geometry(display(), frame_of(display(), overlay))->x < start.x - 250;
        },
        20s);
    move_pointer(display(), x - 300, y - 200);
    press_button(display(), false);
    ASSERT_TRUE(moved) << log();
    std::optional<std::pair<long, long>> saved;
    ASSERT_TRUE(testutil::eventually(
        [&] { return (saved = saved_position(settings_file)).has_value(); }, 20s))
        << testutil::read_file(settings_file) << log();
    const Geometry put = *geometry(display(), frame_of(display(), overlay));
    EXPECT_EQ(*saved, std::pair(static_cast<long>(put.x), static_cast<long>(put.y)));
    EXPECT_NE(*saved, std::pair(static_cast<long>(start.x), static_cast<long>(start.y)));
    move_pointer(display(), 5, 5);
    stop();

    overlay = start_with_overlay();
    ASSERT_NE(overlay, 0u);
    Geometry again;
    EXPECT_TRUE(testutil::eventually([&] {
      again = *geometry(display(), frame_of(display(), overlay));
      return again.x == put.x && again.y == put.y;
    })) << again.x
        << "," << again.y << " instead of " << put.x << "," << put.y << "\n"
        << log();
    stop();
  }
}

}  // namespace
}  // namespace talvero::e2e
