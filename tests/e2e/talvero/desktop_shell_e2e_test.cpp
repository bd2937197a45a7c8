// talvero as a desktop user starts it: no TALVERO_SHELL and a display set, so its own GTK and
// WebKitGTK windows on openbox and Xvfb, with a private session bus on which the stand-in tray
// host runs. One start serves the suite, in order: the main window's first show, the pages' own
// log lines, the three windows as the program sets them up, the tray's item and menu as the host
// sees them with a close request and a second start, the close without a tray host, and the quit
// item, which ends the program and its children.
#include <dirent.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_user_folders.h"
#include "talvero/common/testing.h"
#include "testing/variant_text.h"

// Xlib's macros (None, Bool, Status, ...) last, after gtest's and GLib's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "support/desktop_windows.h"
#include "support/screen_pixels.h"
#include "x_session.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// --- X windows -----------------------------------------------------------------------------------

std::string window_title(Display* d, ::Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(d, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

// The names of the atoms in `window`'s _NET_WM_STATE.
std::set<std::string> wm_state(Display* d, ::Window window) {
  std::set<std::string> names;
  for (long atom : property(d, window, "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(d, static_cast<Atom>(atom));
    if (name) names.insert(name);
    if (name) XFree(name);
  }
  return names;
}

// A client message about `window` of `type` with its first two values `data` and the time.
void send_message(Display* d, ::Window to, long mask, ::Window window, const char* type,
                  long data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = data;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, to, False, mask, &event);
  XFlush(d);
}

// Asks the window manager to bring `window` to the front, as a taskbar (source 2) does.
void activate(Display* d, ::Window window) {
  send_message(d, DefaultRootWindow(d), SubstructureRedirectMask | SubstructureNotifyMask, window,
               "_NET_ACTIVE_WINDOW", 2);
}

// The window manager's close request (its close button, alt+F4) to `window`.
void request_close(Display* d, ::Window window) {
  send_message(d, window, NoEventMask, window, "WM_PROTOCOLS",
               static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)));
}

// --- processes -----------------------------------------------------------------------------------

struct ProcessInfo {
  long parent = 0;
  std::string name;
};

std::optional<ProcessInfo> process_info(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.name = text.substr(open + 1, close - open - 1);
  // After the name: the state, then the parent.
  if (std::sscanf(text.c_str() + close + 1, " %*c %ld", &info.parent) != 1) return std::nullopt;
  return info;
}

// Every live descendant of `pid`, with its name.
std::map<long, std::string> descendants(long pid) {
  std::map<long, ProcessInfo> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long p = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      if (auto info = process_info(p); info && !testutil::process_gone(static_cast<int>(p))) {
        all[p] = *info;
      }
    }
    ::closedir(proc);
  }
  std::map<long, std::string> out;
  std::set<long> frontier{pid};
  while (!frontier.empty()) {
    std::set<long> next;
    for (const auto& [p, info] : all) {
      if (frontier.count(info.parent) && !out.count(p)) {
        out[p] = info.name;
        next.insert(p);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// --- the session bus and its tray host --------------------------------------------------------

// GVariant's text form of a call's reply, or "error: <message>".
std::string call(GDBusConnection* bus, const std::string& dest, const std::string& path,
                 const char* iface, const char* method, GVariant* args,
                 GVariant** reply_out = nullptr) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  std::string text = testing::variant_text(reply);
  if (reply_out) {
    *reply_out = reply;
  } else {
    g_variant_unref(reply);
  }
  return text;
}

// The labels of a dbusmenu layout's entries (separators as "-") with their ids, in order.
std::vector<std::pair<std::string, gint32>> menu_entries(GVariant* layout_reply) {
  std::vector<std::pair<std::string, gint32>> entries;
  GVariant* root = g_variant_get_child_value(layout_reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* entry = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(entry, 0, "i", &id);
    props = g_variant_get_child_value(entry, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      entries.emplace_back("-", id);
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      entries.emplace_back(label, id);
    }
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

// --- the suite's desktop and program -------------------------------------------------------------

// From the program's start: when the session log first held a line, as this test saw it.
struct LogTimes {
  std::optional<Clock::duration> setup_started, setup_finished, main_shown;
};

struct Desktop {
  testutil::TempDir dir;
  std::unique_ptr<fernhand_e2e::XSession> x;
  std::unique_ptr<fernhand_e2e::Process> bus_daemon;
  std::string bus_address;
  GDBusConnection* bus = nullptr;
  std::unique_ptr<fernhand_e2e::Process> tray_host;
  std::unique_ptr<TestUserFolders> user;
  // talvero's environment on this desktop.
  std::vector<std::string> env;
  std::unique_ptr<fernhand_e2e::Process> talvero;
  LogTimes times;
  // The tray host's view of the item: its bus name and object path.
  std::string item_dest, item_path;

  ~Desktop() {
    talvero.reset();
    tray_host.reset();
    if (bus) g_object_unref(bus);
    bus_daemon.reset();
  }
};

Desktop* desk = nullptr;

std::string session_log() { return desk->user->session_log(); }

// Brings up the desktop and starts talvero on it; the reason in `*why` when a part is missing.
bool open_desktop(std::string* why) {
  desk->x = fernhand_e2e::XSession::start(true, why);
  if (!desk->x) return false;
  // A session bus of this test's own, as dbus-run-session would give.
  desk->bus_daemon = std::make_unique<fernhand_e2e::Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--address=unix:tmpdir=" + desk->dir.path().string()},
      std::vector<std::string>{});
  auto address = desk->bus_daemon->read_line(10s);
  if (!address || address->empty()) {
    *why = "dbus-daemon gave no address";
    return false;
  }
  desk->bus_address = *address;
  desk->bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!desk->bus) {
    *why = "no connection to the private session bus";
    return false;
  }
  const std::vector<std::string> bus_env{"DBUS_SESSION_BUS_ADDRESS=" + desk->bus_address};
  desk->tray_host = std::make_unique<fernhand_e2e::Process>(
      std::vector<std::string>{STAND_IN_TRAY_HOST}, bus_env);
  if (desk->tray_host->read_line(10s) != "ready") {
    *why = "the stand-in tray host did not start";
    return false;
  }

  desk->user = std::make_unique<TestUserFolders>(desk->dir / "user");
  desk->user->install_package("cpu", Recognizer::kAnswersAtOnce);
  // The product's own view, with its sidebar, and no start panel over it.
  desk->user->write_settings(Json{{"startup_onboarding_done", true}});
  std::vector<std::string> env = desk->user->env();
  env.insert(env.end(), bus_env.begin(), bus_env.end());
  for (const auto& e : desk->x->env()) env.push_back(e);
  env.push_back("NO_AT_BRIDGE=1");
  // GTK, fontconfig and D-Bus keep allocations to the end of the process.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // The backend is chosen as on a user's desktop: by the display alone.
  ::unsetenv("TALVERO_SHELL");
  desk->env = env;
  const Clock::time_point start = Clock::now();
  desk->talvero =
      std::make_unique<fernhand_e2e::Process>(std::vector<std::string>{TALVERO_PROGRAM}, env);
  // The test's own view of when the log's lines came; 10 ms apart.
  const Clock::time_point deadline = start + 30s;
  LogTimes& t = desk->times;
  while (!t.main_shown && Clock::now() < deadline) {
    const std::string log = session_log();
    const Clock::duration now = Clock::now() - start;
    if (!t.setup_started && log.find("[app] setup started") != std::string::npos) {
      t.setup_started = now;
    }
    if (!t.setup_finished && log.find("[app] setup finished") != std::string::npos) {
      t.setup_finished = now;
    }
    if (log.find("[app] main window shown (") != std::string::npos) t.main_shown = now;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DesktopShellE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desk = new Desktop;
    if (!open_desktop(&why_)) {
      delete desk;
      desk = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete desk;
    desk = nullptr;
  }
  void SetUp() override {
    if (!desk) GTEST_SKIP() << why_;
  }

  static Display* display() { return desk->x->display(); }
  static long pid() { return desk->talvero->pid(); }

  // The program's window of `width` x `height`; 0 when there is none.
  static ::Window window_sized(int width, int height) {
    return window_of_size(display(), pid(), width, height);
  }
  static ::Window main_window() { return window_sized(1180, 760); }

  // Registers the tray's item as the host saw it (once).
  static bool item_registered() {
    if (!desk->item_dest.empty()) return true;
    auto line = desk->tray_host->read_line(20s);
    std::smatch m;
    if (!line || !std::regex_match(*line, m, std::regex("item (\\S+) (\\S+)"))) return false;
    const std::string sender = m[1], service = m[2];
    desk->item_dest = service[0] == '/' ? sender : service;
    desk->item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    return true;
  }

  // A property of the item as the host reads it (the caller unrefs it); nullptr when the call
  // fails.
  static GVariant* item_property(const char* name) {
    GVariant* reply = nullptr;
    call(desk->bus, desk->item_dest, desk->item_path, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), &reply);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  static std::string item_property_text(const char* name) {
    GVariant* value = item_property(name);
    if (!value) return "<no such property>";
    std::string out = testing::variant_text(value);
    g_variant_unref(value);
    return out;
  }

  // The path of the item's menu.
  static std::string menu_path() {
    GVariant* value = item_property("Menu");
    if (!value) return "";
    std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    return path;
  }

  static std::vector<std::pair<std::string, gint32>> menu() {
    GVariant* reply = nullptr;
    std::string text =
        call(desk->bus, desk->item_dest, menu_path(), "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &reply);
    if (!reply) {
      ADD_FAILURE() << "GetLayout: " << text;
      return {};
    }
    auto entries = menu_entries(reply);
    g_variant_unref(reply);
    return entries;
  }

  // A click on the menu's entry labelled `label`, as the host sends it.
  static std::string click(const std::string& label) {
    for (const auto& [text, id] : menu()) {
      if (text == label) {
        return call(desk->bus, desk->item_dest, menu_path(), "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      }
    }
    return "no entry " + label;
  }

  static inline std::string why_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The page draws its first frames while its window waits off the screen, so its ready signal
// normally shows the window, drawn; on a machine too busy for that within 3.5 s of the setup's
// end, the fallback shows it then. Either way one show, and the page's signal reaches the
// program.
TEST_F(DesktopShellE2e, TheMainWindowIsShownByItsPagesReadySignalOrTheFallback) {
  const LogTimes& t = desk->times;
  ASSERT_TRUE(t.main_shown && t.setup_finished) << "no main window shown within 30 s\n"
                                                << session_log();
  const std::string log = session_log();
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(
      log, shown,
      std::regex(R"(\[app\] main window shown \((ui ready|ui ready \(vorab\)|timeout)\))")))
      << log;
  const std::string reason = shown[1];
  EXPECT_EQ(log.find("main window shown", log.find("main window shown") + 1), std::string::npos)
      << "shown twice\n"
      << log;
  // The fallback's 3.5 s, and what a busy machine adds to the waking of its thread and to this
  // test's polling of the log (up to a few hundred ms at a load of 4 runnable tasks per core).
  EXPECT_LE(*t.main_shown - *t.setup_finished, 3500ms + 1000ms);
  if (reason != "timeout") {
    EXPECT_LT(log.find("[app] ui reported first frame"), log.find("[app] main window shown"));
  }
  EXPECT_TRUE(testutil::eventually(
      [] { return session_log().find("[app] ui reported first frame") != std::string::npos; }, 20s))
      << session_log();
  EXPECT_THAT(log, Not(HasSubstr("gtk shell unavailable")));
  RecordProperty("main_window_shown_by", reason);
  std::printf(
      "main window shown (%s) %.2f s after the setup's end, %.2f s after the process start "
      "(setup started at %.2f s)\n",
      reason.c_str(), seconds(*t.main_shown - *t.setup_finished), seconds(*t.main_shown),
      seconds(t.setup_started.value_or(Clock::duration{})));
}

// Every page loads at start, the correction page too while its window is hidden; the other two
// after the main window's first frames.
TEST_F(DesktopShellE2e, EachPageLogsItsMountThroughTheBridge) {
  for (const char* label : {"main", "overlay", "correction"}) {
    EXPECT_TRUE(testutil::eventually(
        [&] {
          return session_log().find(fmt::format("[ui:info] {} window mounted", label)) !=
                 std::string::npos;
        },
        20s))
        << label << "\n"
        << session_log();
  }
  const std::string log = session_log();
  const std::size_t released =
      std::min(log.find("[app] ui reported first frame"), log.find("[app] main window shown ("));
  EXPECT_LT(released, log.find("[ui:info] correction window mounted")) << log;
}

// The three windows as the application context sets them up: one title, no decorations, an
// alpha channel, the sizes and places, always on top and out of the taskbar for the two small
// ones; the main window cannot be resized.
TEST_F(DesktopShellE2e, TheThreeWindowsAreTheApplicationContextsOnes) {
  std::vector<::Window> windows = drawing_windows_of(display(), pid());
  ASSERT_EQ(windows.size(), 3u);
  for (::Window w : windows) {
    SCOPED_TRACE(fmt::format("window {:#x}", w));
    EXPECT_EQ(window_title(display(), w), "Talvero");
    // Flags "decorations", then none.
    std::vector<long> motif = property(display(), w, "_MOTIF_WM_HINTS", AnyPropertyType);
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[0] & 2, 2);
    EXPECT_EQ(motif[2], 0);
    EXPECT_EQ(property(display(), w, "_NET_WM_WINDOW_TYPE", XA_ATOM),
              std::vector<long>{
                  static_cast<long>(XInternAtom(display(), "_NET_WM_WINDOW_TYPE_NORMAL", False))});
  }

  const ::Window main = main_window();
  const ::Window overlay = window_sized(52, 34);
  const ::Window correction = window_sized(600, 300);
  ASSERT_TRUE(main && overlay && correction);
  EXPECT_EQ(geometry(display(), main), (Geometry{50, 20, 1180, 760, 32, true}));
  EXPECT_EQ(geometry(display(), correction)->depth, 32);
  EXPECT_FALSE(geometry(display(), correction)->viewable) << "shown by the correction hotkey only";
  EXPECT_EQ(geometry(display(), overlay)->depth, 32);
  // Min and max sizes from the hints are the window's own size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display(), main, &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(
      std::vector<int>({hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
      std::vector<int>({1180, 760, 1180, 760}));
  // In the taskbar, below other windows' "above": nothing left of its time parked off screen.
  EXPECT_THAT(wm_state(display(), main), Not(Contains(HasSubstr("_NET_WM_STATE_SKIP"))));
  EXPECT_THAT(wm_state(display(), main), Not(Contains("_NET_WM_STATE_ABOVE")));

  EXPECT_TRUE(desk->x->wait_for_active(main, 10s));

  // The overlay comes once the model is ready, on top and out of the taskbar and pager, and
  // asks the window manager not to give it the focus when it maps (a user time of 0).
  ASSERT_TRUE(testutil::eventually([&] { return geometry(display(), overlay)->viewable; }, 30s))
      << session_log();
  EXPECT_THAT(wm_state(display(), overlay),
              IsSupersetOf({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_SKIP_PAGER"}));
  EXPECT_EQ(property(display(), overlay, "_NET_WM_USER_TIME", XA_CARDINAL), std::vector<long>{0});
  EXPECT_NE(desk->x->active_window(), overlay);

  // Without a compositor its clear pixels would show black: its page cuts the window to what it
  // draws, the resting pill (36 x 6 around the middle) and its rim.
  auto inside = [&](int x, int y) { return shape_contains(display(), overlay, x, y); };
  EXPECT_TRUE(testutil::eventually([&] { return inside(26, 17) && !inside(26, 10); }))
      << session_log();
  for (auto [x, y] : {std::pair{0, 0}, {51, 33}, {26, 0}, {26, 33}, {0, 17}, {51, 17}, {26, 12}}) {
    EXPECT_FALSE(inside(x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{8, 17}, {43, 16}, {26, 14}, {26, 19}}) {
    EXPECT_TRUE(inside(x, y)) << x << "," << y;
  }
}

// Whether a client holds the keyboard (a window manager's move does): our own grab fails then.
// Never ask while a move may be starting: the window manager gives the move up when its own
// grab of the keyboard meets this one.
bool keyboard_held(Display* d) {
  int grabbed =
      XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grabbed == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return grabbed != GrabSuccess;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Xvfb with openbox composites nothing: a transparent window's clear pixels would show black.
// The main window is cut to its rounded frame: the desktop (a colour of the test's own) shows in
// its corners. The overlay shows its pill, and the dot that opens while the pointer is over it,
// each opaque and on the desktop: no dark box, halo or disc around them.
TEST_F(DesktopShellE2e, WithoutACompositorTheMainWindowsCornersAndTheOverlaysEdgesShowTheDesktop) {
  constexpr std::uint32_t kDesktop = 0xff00ff;
  Display* d = display();
  XSetWindowBackground(d, DefaultRootWindow(d), kDesktop);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  const ::Window main = main_window();
  ASSERT_TRUE(main);

  // The main window's corners (radius 24) show the desktop, its inside the page's frame colour.
  const Geometry m = *geometry(d, main);
  ScreenArea corners;
  EXPECT_TRUE(testutil::eventually([&] {
    corners = screen_area(d, m.x, m.y, m.width, m.height);
    return corners.at(600, 700) == 0x0b0d10u;
  })) << std::hex
      << corners.at(600, 700);
  for (auto [cx, cy] :
       {std::pair{0, 0}, {m.width - 6, 0}, {0, m.height - 6}, {m.width - 6, m.height - 6}}) {
    for (int y = cy; y < cy + 6; ++y) {
      for (int x = cx; x < cx + 6; ++x) {
        ASSERT_EQ(corners.at(x, y), kDesktop) << "corner pixel " << x << "," << y;
      }
    }
  }

  // The overlay stands on the main window's lower edge: the main window goes away meanwhile, so
  // that the desktop shows around the overlay's drawing.
  const ::Window overlay = window_sized(52, 34);
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(testutil::eventually([&] { return geometry(d, overlay)->viewable; }, 30s));
  XIconifyWindow(d, main, DefaultScreen(d));
  XSync(d, False);
  ASSERT_TRUE(testutil::eventually([&] { return !geometry(d, main)->viewable; }));
  const Geometry o = *geometry(d, overlay);
  // Whether the overlay shows the look drawn from `lit` (the body's pixels, never dark) and
  // `desktop` (the pixels of the clear area around it); the rest is the rim's band.
  auto shows = [&](auto lit, auto desktop, ScreenArea& area) {
    area = screen_area(d, o.x, o.y, o.width, o.height);
    if (!area.complete()) return false;
    for (int y = 0; y < o.height; ++y) {
      for (int x = 0; x < o.width; ++x) {
        const std::uint32_t at = area.at(x, y);
        if (desktop(x - 26 + 0.5, y - 17 + 0.5) && at != kDesktop) return false;
        if (lit(x - 26 + 0.5, y - 17 + 0.5) && (dark(at) || at == kDesktop)) return false;
      }
    }
    return true;
  };
  auto describe = [&](const ScreenArea& area) {
    std::string rows;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const std::uint32_t at = area.at(x, y);
        rows += at == kDesktop ? '.' : dark(at) ? '#' : 'o';
      }
      rows += '\n';
    }
    // The middle row's colours, every fourth pixel.
    for (int x = 0; x < area.width; x += 4) rows += fmt::format("{:06x} ", area.at(x, 17));
    return rows;
  };
  // The pill: a segment of half length 15 with ends of radius 3, the rim 1.5 around it.
  auto pill_distance = [](double dx, double dy) {
    return std::hypot(std::max(std::abs(dx) - 15, 0.0), dy) - 3;
  };
  auto pill_body = [&](double dx, double dy) { return pill_distance(dx, dy) < -1; };
  auto around_pill = [&](double dx, double dy) { return pill_distance(dx, dy) > 2.5; };
  ScreenArea area;
  EXPECT_TRUE(testutil::eventually([&] { return shows(pill_body, around_pill, area); }))
      << "the resting pill\n"
      << describe(area);

  // Hovered, the dot opens: drawn radius 13, its rim 1.5 around it.
  move_pointer(d, o.x + 26, o.y + 17);
  auto dot_body = [](double dx, double dy) { return std::hypot(dx, dy) < 12; };
  auto around_dot = [](double dx, double dy) { return std::hypot(dx, dy) > 15.5; };
  EXPECT_TRUE(testutil::eventually([&] { return shows(dot_body, around_dot, area); }))
      << "the open dot\n"
      << describe(area);
  move_pointer(d, 5, 5);
  EXPECT_TRUE(testutil::eventually([&] { return shows(pill_body, around_pill, area); }))
      << "the pill again\n"
      << describe(area);
  XMapRaised(d, main);
  XSync(d, False);
  ASSERT_TRUE(testutil::eventually([&] { return geometry(d, main)->viewable; }));
}

// A press held down on the sidebar's empty part moves the window, and the move ends with its
// release. The page asks for the move after its mousedown: a press and release within a
// millisecond has ended by then, so no move starts, the window stays and the keyboard is free.
TEST_F(DesktopShellE2e, AHeldPressMovesTheWindowUntilItsReleaseAndAQuickClickStartsNoMove) {
  const ::Window main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(desk->x->wait_for_active(main, 10s));
  const Geometry start = *geometry(display(), main);
  const int x = start.x + 120, y = start.y + 400;  // between the sidebar's entries and its foot
  move_pointer(display(), x, y);

  // The move shows as the window following the pointer. Each try steps the pointer so that a
  // move that has just started sees motion. A page too busy to ask within a second of the press
  // gets no move (the refusal says so): the press is made again then.
  const std::string refused = "[shell] window drag not started: ";
  int step = 0;
  bool moved = false;
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    const std::size_t before = occurrences(session_log(), refused);
    press_button(display(), true);
    ASSERT_TRUE(testutil::eventually(
        [&] {
          move_pointer(display(), x + 60 + (++step % 2), y + 40);
          moved = geometry(display(), main) != start;
          return moved || occurrences(session_log(), refused) > before;
        },
        20s))
        << "no move started\n"
        << session_log();
    if (!moved) {
      press_button(display(), false);
      move_pointer(display(), x, y);
    }
  }
  ASSERT_TRUE(moved) << session_log();
  EXPECT_TRUE(keyboard_held(display()));
  ASSERT_TRUE(testutil::eventually(
      [&] {
        move_pointer(display(), x, y);
        return geometry(display(), main) == start;
      },
      10s))
      << geometry(display(), main)->x << "," << geometry(display(), main)->y;
  press_button(display(), false);
  ASSERT_TRUE(testutil::eventually([] { return !keyboard_held(display()); }, 10s));
  move_pointer(display(), x + 80, y + 50);
  EXPECT_EQ(geometry(display(), main), start);
  move_pointer(display(), x, y);

  // A quick click gets no move; a refusal because the page was too busy to ask within a second
  // leaves the click to be made again.
  const std::string button_up = refused + "button 1 is up";
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    const std::size_t before = occurrences(session_log(), refused);
    press_button(display(), true);
    press_button(display(), false);
    ASSERT_TRUE(
        testutil::eventually([&] { return occurrences(session_log(), refused) > before; }, 20s))
        << session_log();
    seen = occurrences(session_log(), button_up) > 0;
  }
  ASSERT_TRUE(seen) << session_log();
  EXPECT_FALSE(keyboard_held(display()));
  move_pointer(display(), x + 80, y + 50);
  EXPECT_EQ(geometry(display(), main), start);
}

// The host sees the program's item and menu; the menu's entries, the close request, a click on
// the icon and a second start of the program hide the main window and bring it back.
TEST_F(DesktopShellE2e, TheTraysIconAndMenuAreTheProgramsAndHideAndBringBackItsMainWindow) {
  ASSERT_TRUE(item_registered()) << "the item did not register with the host";
  // The icon "main" with the product's name and the application's default window icon; its menu
  // opens on a right click only.
  struct Case {
    const char* property;
    const char* want;
  };
  for (const Case& c : {Case{"Id", "'main'"}, Case{"Title", "'Talvero'"},
                        Case{"ToolTip", "('', [], 'Talvero', '')"}, Case{"ItemIsMenu", "false"}}) {
    EXPECT_EQ(item_property_text(c.property), c.want) << c.property;
  }
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(std::vector<gsize>(
                {static_cast<gsize>(width), static_cast<gsize>(height), g_variant_get_size(bytes)}),
            std::vector<gsize>({16, 16, 1024}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  std::vector<std::pair<std::string, gint32>> entries = menu();
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.first);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Hauptfenster anzeigen", "Minimieren", "-", "Beenden"}));

  const ::Window main = main_window();
  ASSERT_TRUE(main);
  const ::Window other =
      XCreateSimpleWindow(display(), DefaultRootWindow(display()), 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(display(), other);
  XFlush(display());
  struct Step {
    const char* what;
    bool shown;
    const char* answer;
  };
  // A menu entry, the host's left click on the icon ("Activate"), the window manager's close
  // request, which only hides the window while the tray has a host, or a second start of the
  // program, which hands over to the running one and ends with 0.
  auto act = [&](const std::string& what) -> std::string {
    if (what == "close") {
      request_close(display(), main);
      return "sent";
    }
    if (what == "Activate") {
      return call(desk->bus, desk->item_dest, desk->item_path, "org.kde.StatusNotifierItem",
                  "Activate", g_variant_new("(ii)", 40, 2));
    }
    if (what == "second start") {
      fernhand_e2e::Process second({TALVERO_PROGRAM, "--background"}, desk->env, false);
      auto code = second.wait(30s);
      return code ? fmt::format("exit {}", *code) : "still runs";
    }
    return click(what);
  };
  for (const Step& step :
       {Step{"Minimieren", false, "()"}, Step{"Hauptfenster anzeigen", true, "()"},
        Step{"close", false, "sent"}, Step{"Activate", true, "()"}, Step{"Minimieren", false, "()"},
        Step{"second start", true, "exit 0"}}) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(act(step.what), step.answer);
    EXPECT_TRUE(testutil::eventually(
        [&] { return geometry(display(), main)->viewable == step.shown; }, 10s));
    if (step.shown) {
      // In front of the other window, where it was.
      EXPECT_TRUE(desk->x->wait_for_active(main, 10s));
      EXPECT_EQ(geometry(display(), main), (Geometry{50, 20, 1180, 760, 32, true}));
    } else {
      // The user goes on in another window.
      activate(display(), other);
      EXPECT_TRUE(desk->x->wait_for_active(other, 10s));
    }
  }
  XDestroyWindow(display(), other);
  XFlush(display());
}

// A panel that goes away takes the way back to a hidden window with it: meanwhile a close
// request minimises the main window; once a panel is back, the item registers with it again and
// a close hides the window as before.
TEST_F(DesktopShellE2e, WhileTheTrayHasNoHostAClosedMainWindowIsMinimisedInstead) {
  ASSERT_TRUE(item_registered()) << "the item did not register with the host";
  const ::Window main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(geometry(display(), main)->viewable);
  const Atom wm_state_type = XInternAtom(display(), "WM_STATE", False);
  auto iconic = [&] {
    auto state = property(display(), main, "WM_STATE", wm_state_type);
    return !state.empty() && state[0] == IconicState;
  };

  desk->tray_host->kill();
  // Once the bus knows the host is gone, it has told the program; once the program answers a
  // call that came after that, it has taken it in (the bus and the program's loop keep order).
  ASSERT_TRUE(testutil::eventually([] {
    return call(desk->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetNameOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"))
               .rfind("error: ", 0) == 0;
  }));
  EXPECT_EQ(item_property_text("Id"), "'main'");
  request_close(display(), main);
  EXPECT_TRUE(testutil::eventually(iconic, 10s)) << "the window was not minimised";

  desk->tray_host = std::make_unique<fernhand_e2e::Process>(
      std::vector<std::string>{STAND_IN_TRAY_HOST},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + desk->bus_address});
  ASSERT_EQ(desk->tray_host->read_line(10s), "ready");
  desk->item_dest.clear();
  ASSERT_TRUE(item_registered()) << "the item did not register with the new host";
  EXPECT_EQ(call(desk->bus, desk->item_dest, desk->item_path, "org.kde.StatusNotifierItem",
                 "Activate", g_variant_new("(ii)", 40, 2)),
            "()");
  EXPECT_TRUE(desk->x->wait_for_active(main, 10s));
  EXPECT_FALSE(iconic());
  request_close(display(), main);
  EXPECT_TRUE(testutil::eventually([&] { return !geometry(display(), main)->viewable; }, 10s));
  EXPECT_FALSE(iconic()) << "minimised although the tray has a host";
}

// Runs last: it ends the program.
TEST_F(DesktopShellE2e, TheTraysQuitEndsTheProgramWithZeroAndTakesItsChildrenAlong) {
  ASSERT_TRUE(item_registered()) << "the item did not register with the host";
  ASSERT_TRUE(testutil::eventually(
      [&] { return session_log().find("model ready") != std::string::npos; }, 30s))
      << session_log();
  const std::map<long, std::string> children = descendants(pid());
  std::multiset<std::string> names;
  for (const auto& [p, name] : children) names.insert(name);
  // The web pages' and the network's process, and the recognizer.
  EXPECT_THAT(names, IsSupersetOf({"WebKitWebProces", "WebKitNetworkPr", "python3"}))
      << ::testing::PrintToString(children);

  EXPECT_EQ(click("Beenden"), "()");
  EXPECT_EQ(desk->talvero->wait(20s), 0) << session_log();
  for (const auto& [p, name] : children) {
    EXPECT_TRUE(
        testutil::eventually([&] { return testutil::process_gone(static_cast<int>(p)); }, 10s))
        << name << " " << p << " still runs";
  }
}

}  // namespace
}  // namespace talvero::e2e
