// The GTK shell on a private Xvfb (with openbox unless GTK_SHELL_TEST_NO_WM is set): one
// application with three small pages runs on the main thread for the whole program, and the
// tests drive it from their own thread as the program's threads do, reading the windows back
// through the X tools (xwininfo, xprop, xwd) and the pages through their reports.
#include "talvero/platform/gtk_shell.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/gtk_shell_internal.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/platform/shell/builder.h"
#include "testing/pseudo_random_letters.h"
#include "testing/variant_text.h"

// Xlib's macros (Status, None) last, after every header they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdkx.h>

#include "testing/gtk_bridge_world.h"
#include "testing/gtk_test_pages.h"
#include "x_session.h"

namespace talvero::platform::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// --- the pages ---------------------------------------------------------------------------------

std::string page(const std::string& css) {
  return "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<link rel=\"stylesheet\" href=\"/" +
         css +
         "\"><script src=\"/__talvero/bridge.js\"></script>"
         "<script src=\"/probe.js\"></script></head><body><div id=\"frame\"></div>"
         // Carries no hash: the policy must keep it from running.
         "<script>window.__TALVERO__.invoke('report', {what: 'inline', value: true})</script>"
         "</body></html>";
}

// The pages report to the test through the command "report"; the test drives them through the
// event "probe".
constexpr const char* kProbe = R"JS(
const T = window.__TALVERO__;
const report = (what, value) => T.invoke('report', { what, value });
const collected = new FinalizationRegistry((name) => report('collected', name));
let held = null;
async function act(p) {
  switch (p.action) {
    case 'garbage': {
      // 'hold': an object that outlives the collection which takes a dropped one with it;
      // 'drop': drops it. Each ends with a large answer, and then the page goes quiet.
      if (p.step === 'hold') {
        held = { words: new Array(1000).fill('held') };
        collected.register(held, 'held');
        collected.register({ words: new Array(1000).fill('dropped') }, 'dropped');
      } else {
        held = null;
      }
      await T.invoke('echo', { text: 'x'.repeat(200000) });
      return report('garbage', p.step);
    }
    case 'echo':
      return report('echo', p.value);
    case 'invoke':
      try {
        return report('answer', { ok: true, value: await T.invoke(p.cmd, p.args) });
      } catch (e) {
        return report('answer', { ok: false, error: e instanceof Error ? e.message : e });
      }
    case 'outer':
      return report('outer', await T.outerPosition());
    case 'shape':
      return T.setShape(p.rows).then((value) => report('shaped', { ok: true, value }),
          (e) => report('shaped', { ok: false, error: e instanceof Error ? e.message : e }));
    case 'navigate':
      location.href = p.url;
      return setTimeout(() => report('still', location.href), 500);
    case 'animate': {
      document.querySelector('.pulse')?.remove();
      if (!p.on) return;
      const dot = document.createElement('div');
      dot.className = 'pulse';
      document.body.append(dot);
      return requestAnimationFrame(() => requestAnimationFrame(() => report('animating', true)));
    }
    case 'frames': {
      // A frame of the page's own origin, and the page itself, try the handler directly.
      const frame = document.createElement('iframe');
      document.body.append(frame);
      const handlerOf = (w) => w.webkit && w.webkit.messageHandlers &&
          w.webkit.messageHandlers.talvero;
      const posted = async (w) => {
        const handler = handlerOf(w);
        if (!handler) return 'no handler';
        try {
          return await handler.postMessage(JSON.stringify({ cmd: 'echo', args: {} }));
        } catch (e) {
          return String(e);
        }
      };
      const value = { frame: await posted(frame.contentWindow), page: await posted(window),
                      frameBridge: typeof frame.contentWindow.__TALVERO__ };
      frame.remove();
      return report('frames', value);
    }
    case 'fetch':
      return fetch(p.url).then((r) => report('fetched', r.status), () => report('fetched', 'error'));
    case 'missing': {
      const s = document.createElement('script');
      s.src = '/missing.js';
      s.onload = () => report('missing', 'loaded');
      s.onerror = () => report('missing', 'error');
      return document.head.append(s);
    }
  }
}
document.addEventListener('mousedown', () => {
  T.startDragging().then(() => T.outerPosition()).then(
      (p) => report('dragging', p), (e) => report('dragging', String(e)));
});
T.listen('probe', (e) => act(e.payload)).then(
    () => report('listen', 'ok'), (e) => report('listen', String(e.message)));
requestAnimationFrame(() => requestAnimationFrame(() => report('frame', true)));
)JS";

std::shared_ptr<talvero::testing::MemoryAssets> pages() {
  auto a = std::make_shared<talvero::testing::MemoryAssets>();
  a->files["/index.html"] = page("main.css");
  a->files["/overlay.html"] = page("plain.css");
  a->files["/correction.html"] = page("plain.css");
  a->files["/probe.js"] = kProbe;
  a->files["/main.css"] =
      "html,body{margin:0;height:100%;background:transparent}"
      "#frame{position:fixed;inset:0;background:#0b0d10;border-radius:24px}"
      "@keyframes pulse{50%{opacity:.3}}"
      ".pulse{position:fixed;left:100px;top:100px;width:10px;height:10px;background:#ef5a4c;"
      "animation:pulse .5s linear infinite}";
  a->files["/plain.css"] = "html,body{margin:0;background:#203040}";
  return a;
}

WindowConfig window(std::string label, std::string page, LogicalSize size) {
  WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = "Talvero";
  w.size = size;
  w.resizable = false;
  w.transparent = true;
  w.visible = false;
  w.decorations = false;
  return w;
}

ShellConfig shell_config() {
  ShellConfig c;
  c.identifier = "talvero.gtk.test";
  c.version = "0.1.93";
  WindowConfig main = window("main", "index.html", {1180, 760});
  main.min_size = LogicalSize{960, 640};
  main.centered = true;
  WindowConfig overlay = window("overlay", "overlay.html", {52, 34});
  overlay.focused = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  WindowConfig correction = window("correction", "correction.html", {600, 300});
  correction.centered = true;
  correction.always_on_top = true;
  correction.skip_taskbar = true;
  c.windows = {main, overlay, correction};
  c.assets = pages();
  for (auto cmd :
       {kAppVersion, kEventListen, kWindowOuterPosition, kWindowStartDragging, kWindowMinimize}) {
    c.permissions.windows_by_command[std::string(cmd)] = {"main", "overlay"};
  }
  c.permissions.windows_by_command[std::string(kWindowSetShape)] = {"overlay"};
  c.default_window_icon = Image{2, 2, std::vector<std::uint8_t>(16, 200)};
  return c;
}

// --- the world all tests share -------------------------------------------------------------------

struct World {
  std::unique_ptr<fernhand_e2e::XSession> x;
  bool has_wm = false;
  std::optional<Application> app;
  talvero::testing::PageReports reports;
  std::atomic<bool> prevent_close{false};
  std::atomic<int> close_requests{0};
  std::unique_ptr<fernhand_e2e::Process> tray_host;  // the stand-in, when the run has one
  bool late_tray_host = false;            // the stand-in starts only after the tray was made
  std::atomic<bool> tray_created{false};  // set by the setup, which runs with the tests
  std::mutex mu;
  std::vector<std::string> tray_clicks;
  std::vector<TrayIconEvent> icon_events;
  std::atomic<bool> loop_ended{false};
  std::atomic<int> exit_code{-1};
};
World* world = nullptr;

App app() { return world->app->handle(); }
Window win(const char* label) { return *app().get_window(label); }
std::int64_t xid(const char* label) { return *win(label).native_handle(); }

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}
std::string xwininfo(std::int64_t id) { return run("xwininfo -id " + std::to_string(id)); }
std::string xprop(std::int64_t id, const std::string& props) {
  return run("xprop -id " + std::to_string(id) + " " + props);
}
// A value line of xwininfo ("Absolute upper-left X:  50").
int info_value(const std::string& info, const std::string& key) {
  auto at = info.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + key.size());
}

// Waits until everything posted to the loop so far has run.
void settle() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  app().run_on_main([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, 10s, [&] { return done; });
}

void probe(const Json& payload) { ASSERT_TRUE(app().emit("probe", payload).ok()); }

// Shows the window and waits for its page's first animation frames (pages draw only when shown).
void show_and_wait_for_frame(const char* label) {
  ASSERT_TRUE(win(label).show().ok());
  ASSERT_TRUE(testutil::eventually([&] { return world->reports.any(label, "frame"); }, 15s))
      << label << " drew no frame";
}

// The pixel at (x, y) of an xwd dump of a 32-bit window, as ARGB.
std::optional<std::uint32_t> window_pixel(std::int64_t id, int x, int y) {
  std::string dump = run("xwd -silent -id " + std::to_string(id));
  auto u32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(dump.data() + at);
    return (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  if (dump.size() < 100) return std::nullopt;
  std::uint32_t header = u32(0), bits_per_pixel = u32(44), line = u32(48), colors = u32(76);
  std::uint32_t byte_order = u32(28), width = u32(16);
  if (bits_per_pixel != 32 || static_cast<std::uint32_t>(x) >= width) return std::nullopt;
  std::size_t at = header + colors * 12 + static_cast<std::size_t>(y) * line + x * 4;
  if (at + 4 > dump.size()) return std::nullopt;
  std::uint32_t v = u32(at);
  if (byte_order == 0) v = __builtin_bswap32(v);  // LSBFirst
  return v;
}

void send_close_request(std::int64_t id) {
  Display* d = world->x->display();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<::Window>(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<::Window>(id), False, NoEventMask, &e);
  XFlush(d);
}

// --- windows -------------------------------------------------------------------------------------

TEST(GtkShellWindows, AllStartHiddenWithTheirXIdsAndTitles) {
  for (const char* label : {"main", "overlay", "correction"}) {
    auto id = win(label).native_handle();
    ASSERT_TRUE(id.ok()) << label;
    std::string info = xwininfo(*id);
    // The main window draws (shaped to one pixel) until its first show.
    if (std::string(label) != "main") {
      EXPECT_THAT(info, HasSubstr("Map State: IsUnMapped"));
    }
    EXPECT_THAT(info, HasSubstr("Depth: 32")) << label;
    EXPECT_THAT(xprop(*id, "WM_NAME"), HasSubstr("\"Talvero\"")) << label;
    EXPECT_EQ(win(label).is_visible().value(), false);
  }
  EXPECT_FALSE(app().get_window("nope"));
}

// A hidden view runs no animation frames; the main page must have drawn before it is shown.
TEST(GtkShellWindows, TheMainPageDrawsItsFirstFramesBeforeItsFirstShow) {
  // The run parks the window longer than this waits (see main), so a slow load cannot end
  // the parking first.
  EXPECT_TRUE(testutil::eventually([] { return world->reports.any("main", "frame"); }, 90s));
  EXPECT_FALSE(world->reports.any("overlay", "frame"));
  EXPECT_FALSE(win("main").is_visible().value());
}

// Xvfb has no compositor, so the screen shows black there; the window's own pixels must be right.
TEST(GtkShellWindows, TheMainWindowsCornersAreTransparentInItsOwnPixels) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("main"));
  // Without a compositor, the parts of a freshly mapped window that GTK has not repainted yet
  // hold the X server's fill, not the page: wait for the whole picture, not for one pixel of it.
  std::optional<std::uint32_t> corner, inside;
  testutil::eventually(
      [&] {
        corner = window_pixel(xid("main"), 5, 5);
        inside = window_pixel(xid("main"), 80, 80);
        return inside == 0xff0b0d10u && corner && (*corner >> 24) == 0;
      },
      10s);
  ASSERT_TRUE(corner && inside);
  EXPECT_EQ(*inside, 0xff0b0d10u);
  EXPECT_EQ(*corner >> 24, 0u) << std::hex << *corner;
}

// The sizes of what the X server reports drawn into a window, one per drawing request, read on
// a connection of its own.
class DrawnAreas {
 public:
  explicit DrawnAreas(std::int64_t id) : display_(XOpenDisplay(nullptr)) {
    int error_base = 0, major = 1, minor = 1;
    if (display_ == nullptr || !XDamageQueryExtension(display_, &event_base_, &error_base) ||
        !XDamageQueryVersion(display_, &major, &minor)) {
      return;
    }
    damage_ = XDamageCreate(display_, static_cast<::Window>(id), XDamageReportRawRectangles);
    XSync(display_, False);
  }
  ~DrawnAreas() {
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool watching() const { return damage_ != 0; }

  // The areas in pixels of the next `count` drawings; fewer when `limit` passes first.
  std::vector<long> next(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<long> areas;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (areas.size() < count && std::chrono::steady_clock::now() < deadline) {
      while (areas.size() < count && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != event_base_ + XDamageNotify) continue;
        const auto& drawn = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
        areas.push_back(long{drawn.width} * drawn.height);
      }
      if (areas.size() < count) std::this_thread::sleep_for(5ms);
    }
    return areas;
  }

 private:
  Display* display_;
  int event_base_ = 0;
  Damage damage_ = 0;
};

// A page's animation repaints what changes. Composited, every frame reached the X server as a
// whole-window image, and one small animation on a shown page kept it too busy to answer its
// other clients in time.
TEST(GtkShellWindows, AnAnimationRepaintsOnlyWhatItChanges) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("main"));
  probe({{"action", "animate"}, {"on", true}});
  ASSERT_TRUE(world->reports.next("main", "animating")) << "the page did not animate";
  DrawnAreas drawn(xid("main"));
  ASSERT_TRUE(drawn.watching()) << "no DAMAGE extension";
  std::vector<long> areas = drawn.next(20, 15s);
  probe({{"action", "animate"}, {"on", false}});
  ASSERT_EQ(areas.size(), 20u) << "the animation drew too little";
  const long half_window = 1180L * 760 / 2;
  // A late repaint of the freshly shown window may come among them.
  EXPECT_LE(std::count_if(areas.begin(), areas.end(), [&](long a) { return a > half_window; }), 2)
      << ::testing::PrintToString(areas);
}

TEST(GtkShellWindows, ShownWindowsHaveTheConfiguredGeometryAndHints) {
  struct Case {
    const char* label;
    int x, y, width, height;
    bool above;
  };
  for (const Case& c : {Case{"main", 50, 20, 1180, 760, false}, Case{"overlay", 0, 0, 52, 34, true},
                        Case{"correction", 340, 250, 600, 300, true}}) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame(c.label));
    std::int64_t id = xid(c.label);
    // The page may draw before the window manager has mapped and placed the window.
    std::string info;
    EXPECT_TRUE(testutil::eventually([&] {
      info = xwininfo(id);
      return info.find("Map State: IsViewable") != std::string::npos &&
             info_value(info, "Absolute upper-left X:") == c.x &&
             info_value(info, "Absolute upper-left Y:") == c.y;
    })) << info;
    EXPECT_EQ(info_value(info, "Width:"), c.width);
    EXPECT_EQ(info_value(info, "Height:"), c.height);
    std::string hints = xprop(id, "_MOTIF_WM_HINTS _NET_WM_STATE _NET_WM_WINDOW_TYPE");
    EXPECT_THAT(hints, HasSubstr("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"));
    EXPECT_THAT(hints, HasSubstr("_NET_WM_WINDOW_TYPE_NORMAL"));
    for (const char* state :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
      if (c.above) {
        EXPECT_THAT(hints, HasSubstr(state));
      } else {
        EXPECT_THAT(hints, Not(HasSubstr(state)));
      }
    }
    // The window manager's placement reaches the state after the map, which the frame may beat.
    PhysicalPosition seen{};
    EXPECT_TRUE(testutil::eventually([&] {
      seen = win(c.label).state().value().position;
      return seen == PhysicalPosition{c.x, c.y};
    })) << seen.x
        << "," << seen.y;
    auto state = win(c.label).state();
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->visible);
    EXPECT_EQ(state->size, (PhysicalSize{static_cast<std::uint32_t>(c.width),
                                         static_cast<std::uint32_t>(c.height)}));
  }
}

// --- the bridge ----------------------------------------------------------------------------------

TEST(GtkShellBridge, PagesListenWhereTheyMayAndInlineScriptsWithoutAHashNeverRun) {
  for (const char* label : {"main", "overlay"}) {
    EXPECT_EQ(world->reports.next(label, "listen"), Json("ok")) << label;
  }
  EXPECT_EQ(world->reports.next("correction", "listen"),
            Json("[talvero] event listening not allowed"));
  EXPECT_FALSE(world->reports.any("main", "inline"));
}

TEST(GtkShellBridge, CommandAnswersAndErrorsReachThePageUnchanged) {
  const Json args = {{"text", "\xc3\xbc\xe2\x80\xa8<b>"}, {"n", {1, 2.5, nullptr}}};
  struct Case {
    const char* cmd;
    Json want;
  };
  for (const Case& c :
       {Case{"echo", Json{{"ok", true}, {"value", {{"args", args}, {"window", "main"}}}}},
        Case{"fail_text", Json{{"ok", false}, {"error", "x"}}},
        Case{"fail_object", Json{{"ok", false}, {"error", {{"kind", "Io"}, {"message", "x"}}}}},
        Case{"drop", Json{{"ok", false}, {"error", "[talvero] command dropped"}}},
        Case{"unknown_cmd", Json{{"ok", false}, {"error", "Command unknown_cmd not found"}}}}) {
    SCOPED_TRACE(c.cmd);
    probe(Json{{"action", "invoke"}, {"cmd", c.cmd}, {"args", args}});
    auto answer = world->reports.next("main", "answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.want);
    world->reports.next("overlay", "answer");  // the overlay listens too
  }
}

// Small answers are the reply itself, large ones are fetched deflated by the relay: both arrive
// whole, made as a value or written as JSON text, also when the deflated answer takes several
// parts of 1 MiB.
TEST(GtkShellBridge, AnswersOfEverySizeReachThePageWhole) {
  std::string mixed;
  while (mixed.size() < 400'000) {
    mixed += "Wort \xc3\xbc\xe2\x80\xa8\xf0\x9f\x98\x80\"</script>\\\x01 ";
  }
  // Letters that deflate hardly shrinks: three parts.
  const std::string letters = talvero::testing::pseudo_random_letters(3'500'000);
  for (const char* cmd : {"echo", "echo_text"}) {
    for (const std::string& text : {std::string(60'000, 'a'), std::string(70'000, 'a'), mixed,
                                    std::string(2'500'000, 'b'), letters}) {
      SCOPED_TRACE(std::string(cmd) + " " + std::to_string(text.size()));
      probe(Json{{"action", "invoke"}, {"cmd", cmd}, {"args", {{"text", text}}}});
      auto answer = world->reports.next("main", "answer");
      ASSERT_TRUE(answer);
      const Json value = {{"args", {{"text", text}}}, {"window", "main"}};
      EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", value}}));
      world->reports.next("overlay", "answer");
    }
  }
}

// A large answer made from the same source as the one before it is sent as that was written (the
// test gives another text to see it); another source, or none, is written anew and drops what was
// kept. Small answers are always the reply itself.
TEST(GtkShellBridge, ALargeAnswerFromTheSourceOfTheOneBeforeIsSentAsThatWasWritten) {
  auto text = [](char c, std::size_t size = 300'000) { return std::string(size, c); };
  struct Case {
    std::string text;
    const char* identity;
    std::string want;
  };
  for (const Case& c :
       {Case{text('a'), "eins", text('a')}, Case{text('b'), "eins", text('a')},
        Case{text('b'), "zwei", text('b')}, Case{text('c'), "", text('c')},
        Case{text('d'), "zwei", text('d')}, Case{text('e', 10), "drei", text('e', 10)},
        Case{text('f', 10), "drei", text('f', 10)}}) {
    SCOPED_TRACE(std::string(1, c.text[0]) + " " + c.identity);
    probe(Json{{"action", "invoke"},
               {"cmd", "sourced_text"},
               {"args", {{"text", c.text}, {"identity", c.identity}}}});
    auto answer = world->reports.next("main", "answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", c.want}}));
    world->reports.next("overlay", "answer");
  }
}

// Bytes of a command's JSON text that are no UTF-8 reach the page as U+FFFD, in a small answer
// and in a large one, and what follows them arrives intact.
TEST(GtkShellBridge, BytesThatAreNoUtf8ReachThePageAsReplacementCharacters) {
  for (int size : {3, 300'000}) {
    SCOPED_TRACE(size);
    probe(Json{{"action", "invoke"}, {"cmd", "broken_text"}, {"args", {{"size", size}}}});
    auto answer = world->reports.next("main", "answer");
    ASSERT_TRUE(answer);
    const std::string want = std::string(size, 'a') + "\xef\xbf\xbd\xef\xbf\xbd\"\xc3\xbc";
    EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", want}}));
    world->reports.next("overlay", "answer");
  }
}

// A large answer leaves what the page replaced with it as garbage, and an idle page allocates
// nothing that would make its engine collect: the shell has it collect after the answer. The
// held object is old by its drop (it outlived a collection), which only a full collection takes.
TEST(GtkShellBridge, APageCollectsItsGarbageAfterALargeAnswer) {
  probe(Json{{"action", "garbage"}, {"step", "hold"}});
  EXPECT_EQ(world->reports.next("main", "garbage", 30s), Json("hold"));
  EXPECT_EQ(world->reports.next("main", "collected", 30s), Json("dropped"));
  probe(Json{{"action", "garbage"}, {"step", "drop"}});
  EXPECT_EQ(world->reports.next("main", "garbage", 30s), Json("drop"));
  EXPECT_EQ(world->reports.next("main", "collected", 30s), Json("held"));
}

// A large answer is served once, to the view that asked: a path that names none fails.
TEST(GtkShellBridge, NoAnswerIsServedThatWasNotParkedForThePage) {
  for (const char* url :
       {"/__talvero/answer/0123456789abcdef0123456789abcdef", "/__talvero/answer/"}) {
    SCOPED_TRACE(url);
    probe(Json{{"action", "fetch"}, {"url", url}});
    EXPECT_EQ(world->reports.next("main", "fetched"), Json("error"));
    world->reports.next("overlay", "fetched");
  }
}

// What the bridge's world reports through the handler, and its fetch of one part of an answer:
// the bytes, or 'failed'.
constexpr const char* kBridgeWorldTools = R"JS(
const call = (message) => window.webkit.messageHandlers.talvero.postMessage(JSON.stringify(message));
const report = (what, value) => call({ cmd: 'report', args: { what, value } });
const part = (path, n) => fetch(path + '/' + n, { cache: 'no-store' }).then(
    async (r) => r.ok ? new Uint8Array(await r.arrayBuffer()) : 'failed', () => 'failed');
)JS";

// Runs `script` in the window's page in the bridge's own world, where the relay runs and the
// paths of large answers are known, with the tools above.
void run_in_bridge_world(const char* label, const std::string& body) {
  std::int64_t id = xid(label);
  std::string script = "(() => {" + std::string(kBridgeWorldTools) + body + "\n})();";
  app().run_on_main([id, script] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(l->data));
      if (!window || static_cast<std::int64_t>(gdk_x11_window_get_xid(window)) != id) continue;
      testing::run_in_bridge_world(GTK_WIDGET(l->data), script.c_str());
    }
    g_list_free(windows);
  });
}

// A large answer is served to the view that asked and to no other, each part once and in
// order, and still arrives whole. Its letters barely deflate, so it takes two parts.
TEST(GtkShellBridge, ALargeAnswerIsServedOnceAndOnlyToTheViewThatAsked) {
  run_in_bridge_world("main", R"JS(
    let x = 2463534242;
    const letters = new Uint8Array(3000000);
    for (let i = 0; i < letters.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      letters[i] = 97 + ((x >>> 0) % 26);
    }
    window.__text = new TextDecoder().decode(letters);
    call({ cmd: 'echo', args: { text: window.__text } }).then((path) => {
      window.__path = path;
      report('path', path);
    });
  )JS");
  auto path = world->reports.next("main", "path", 30s);
  ASSERT_TRUE(path && path->is_string());
  ASSERT_THAT(path->get<std::string>(), ::testing::StartsWith("/__talvero/answer/"));

  run_in_bridge_world(
      "overlay", "part(" + path->dump() + ", 0).then((got) => report('other', got === 'failed'));");
  EXPECT_EQ(world->reports.next("overlay", "other", 30s), Json(true));

  run_in_bridge_world("main", R"JS(
    (async () => {
      const path = window.__path;
      const early = await part(path, 1);
      const first = await part(path, 0);
      const again = await part(path, 0);
      const inflate = new DecompressionStream('deflate-raw');
      const text = new Response(inflate.readable).text();
      const writer = inflate.writable.getWriter();
      writer.write(first);
      let parts = 1;
      for (let n = 1, got = first; got.length === first.length; ++n, ++parts) {
        got = await part(path, n);
        if (got === 'failed') throw new Error('part ' + n + ' failed');
        writer.write(got);
      }
      writer.close();
      const answer = JSON.parse(await text);
      report('served', { early: early === 'failed', again: again === 'failed', parts,
                         whole: answer.value.args.text === window.__text });
    })().catch((e) => report('served', String(e)));
  )JS");
  EXPECT_EQ(world->reports.next("main", "served", 60s),
            (Json{{"early", true}, {"again", true}, {"parts", 2}, {"whole", true}}));
  // Read to its end, it is gone: not even its own view gets a part again.
  run_in_bridge_world(
      "main", "part(" + path->dump() + ", 2).then((got) => report('after', got === 'failed'));");
  EXPECT_EQ(world->reports.next("main", "after", 30s), Json(true));
}

TEST(GtkShellBridge, EventsReachEveryListeningPageIntact) {
  const Json value = {{"text", "a\xe2\x80\xa8</script>\"'"}, {"n", 3}};
  probe(Json{{"action", "echo"}, {"value", value}});
  for (const char* label : {"main", "overlay"}) {
    EXPECT_EQ(world->reports.next(label, "echo"), value) << label;
  }
  EXPECT_FALSE(world->reports.any("correction", "echo"));
}

TEST(GtkShellBridge, AnUnknownFileFailsToLoad) {
  probe(Json{{"action", "missing"}});
  EXPECT_EQ(world->reports.next("main", "missing"), Json("error"));
}

// Only the top frame's bridge reaches the handler: neither a frame of the page's own origin
// nor the page's own scripts can post to it past the bridge.
TEST(GtkShellBridge, TheHandlerTakesMessagesOnlyThroughTheTopFramesBridge) {
  probe(Json{{"action", "frames"}});
  EXPECT_EQ(world->reports.next("main", "frames"),
            (Json{{"frame", "no handler"}, {"page", "no handler"}, {"frameBridge", "undefined"}}));
}

// Every spelling of a path is resolved before it is looked up, and none reaches above the root.
TEST(GtkShellBridge, AppPathsAreResolvedAndNeverClimbAboveTheRoot) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  for (const Case& c : {
           Case{"talvero://app/index.html", "/index.html"},
           Case{"talvero://app/", "/"},
           Case{"talvero://app", "/"},
           Case{"talvero://app/assets/./x/../main.js?v=1#top", "/assets/main.js"},
           Case{"talvero://app//index.html", "/index.html"},
           Case{"talvero://app/%69ndex.html", "/index.html"},
           Case{"talvero://app/a%20b.css", "/a b.css"},
           Case{"talvero://app/../../etc/passwd", std::nullopt},
           Case{"talvero://app/assets/../../index.html", std::nullopt},
           Case{"talvero://app/%2e%2e/index.html", std::nullopt},
           Case{"talvero://app/assets%2F..%2F..%2Findex.html", std::nullopt},
           Case{"talvero://app/a%00b", std::nullopt},
           Case{"talvero://app/a%zz", std::nullopt},
           Case{"talvero://app.evil/index.html", std::nullopt},
           Case{"talvero://app:8080/index.html", std::nullopt},
           Case{"talvero://user@app/index.html", std::nullopt},
           Case{"http://app/index.html", std::nullopt},
           Case{"about:blank", std::nullopt},
       }) {
    EXPECT_EQ(gtk::app_path_of(c.uri), c.path) << c.uri;
  }
  EXPECT_EQ(gtk::app_path_of(nullptr), std::nullopt);
}

TEST(GtkShellBridge, NavigationAwayFromTheAppIsRefusedBeforeAnyRequest) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  probe(Json{{"action", "navigate"}, {"url", url}});
  EXPECT_EQ(world->reports.next("main", "still"), Json("talvero://app/index.html"));
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the page reached the server";
  ::close(server);
}

TEST(GtkShellBridge, OuterPositionIsTheWindowsPhysicalPosition) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("overlay"));
  ASSERT_TRUE(win("overlay").set_position(PhysicalPosition{200, 120}).ok());
  settle();
  testutil::eventually([] { return info_value(xwininfo(xid("overlay")), "upper-left X:") == 200; });
  probe(Json{{"action", "outer"}});
  EXPECT_EQ(world->reports.next("overlay", "outer"), (Json{{"x", 200}, {"y", 120}}));
  world->reports.next("main", "outer");
}

// --- window operations ---------------------------------------------------------------------------

TEST(GtkShellWindowOps, FocusGoesToTheWindowsOwnXId) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("correction"));
  ASSERT_TRUE(win("correction").set_focus().ok());
  ASSERT_TRUE(world->x->wait_for_active(static_cast<::Window>(xid("correction")), 5000ms));
  EXPECT_TRUE(testutil::eventually([] { return win("correction").is_focused().value(); }));
  ASSERT_TRUE(win("main").set_focus().ok());
  ASSERT_TRUE(world->x->wait_for_active(static_cast<::Window>(xid("main")), 5000ms));
  EXPECT_TRUE(testutil::eventually([] { return !win("correction").is_focused().value(); }));
}

TEST(GtkShellWindowOps, APressInThePageDragsTheWindowByThePointersWay) {
  if (!world->has_wm) GTEST_SKIP() << "drag runs under the window manager";
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("overlay"));
  // Clear of the correction window, which is above it.
  ASSERT_TRUE(win("overlay").set_position(PhysicalPosition{1000, 600}).ok());
  settle();
  ASSERT_TRUE(testutil::eventually(
      [] { return info_value(xwininfo(xid("overlay")), "Absolute upper-left X:") == 1000; }));
  std::string id = std::to_string(xid("overlay"));
  run("xdotool mousemove --window " + id + " 20 15 mousedown 1");
  // The move has begun once the window follows the pointer; each look steps the pointer.
  int step = 0;
  ASSERT_TRUE(testutil::eventually([&] {
    run("xdotool mousemove --sync " + std::to_string(1030 + ++step % 2) + " 615");
    return info_value(xwininfo(xid("overlay")), "Absolute upper-left X:") != 1000;
  })) << xwininfo(xid("overlay"));
  run("xdotool mousemove --sync 1120 665");
  run("xdotool mouseup 1");
  // The drag answers once it has ended: the page then reads where the window was put.
  EXPECT_EQ(world->reports.next("overlay", "dragging"), (Json{{"x", 1100}, {"y", 650}}));
  EXPECT_EQ(win("overlay").outer_position().value(), (PhysicalPosition{1100, 650}));

  // A window without the permission gets a refusal.
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("correction"));
  run("xdotool mousemove --window " + std::to_string(xid("correction")) +
      " 100 100 mousedown 1 mouseup 1");
  EXPECT_EQ(world->reports.next("correction", "dragging"),
            Json("window:start_dragging not allowed on window correction"));
}

// Xvfb composites nothing: the overlay's page may cut its window (the cut itself is read back on
// openbox in the desktop end-to-end tests); malformed rows and a window without the permission
// are refused.
TEST(GtkShellWindowOps, OnlyThePermittedPageCutsItsWindowAndOnlyToRows) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("overlay"));
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("main"));
  const Json cut{{"ok", true}, {"value", true}};
  const Json refused{{"ok", false}, {"error", "window:set_shape not allowed on window main"}};
  const Json malformed{{"ok", false},
                       {"error", "expected {\"rows\": [[x, y, width, height], ...]}"}};
  struct Case {
    const char* name;
    Json rows;
    Json answer;
  };
  for (const Case& c : {
           Case{"the pill", Json::parse("[[8,14,36,6],[9,13,34,1]]"), cut},
           Case{"beyond the window", Json::parse("[[-10,-10,20,20],[40,30,100,100]]"), cut},
           Case{"nothing", Json::array(), cut},
           Case{"a row of three", Json::parse("[[1,2,3]]"), malformed},
           Case{"a fraction", Json::parse("[[0,0,1.5,1]]"), malformed},
           Case{"no rows", Json("all"), malformed},
           Case{"the whole window again", Json::parse("[[0,0,52,34]]"), cut},
       }) {
    SCOPED_TRACE(c.name);
    probe(Json{{"action", "shape"}, {"rows", c.rows}});
    EXPECT_EQ(world->reports.next("overlay", "shaped"), c.answer);
    EXPECT_EQ(world->reports.next("main", "shaped"), refused);
  }
}

TEST(GtkShellWindowOps, MinimizeIconifiesUnderTheWindowManager) {
  if (!world->has_wm) GTEST_SKIP() << "iconifying needs a window manager";
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("main"));
  ASSERT_TRUE(win("main").minimize().ok());
  EXPECT_TRUE(win("main").is_minimized().value());
  EXPECT_TRUE(testutil::eventually(
      [] { return xprop(xid("main"), "WM_STATE").find("Iconic") != std::string::npos; }));
  ASSERT_TRUE(win("main").unminimize().ok());
  EXPECT_TRUE(testutil::eventually(
      [] { return xprop(xid("main"), "WM_STATE").find("Normal") != std::string::npos; }));
  EXPECT_TRUE(testutil::eventually([] { return !win("main").is_minimized().value(); }));
}

TEST(GtkShellWindowOps, ACloseRequestRunsTheHandlerAndHidesOnlyWhenNotPrevented) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("correction"));
  std::int64_t id = xid("correction");
  int before = world->close_requests.load();

  world->prevent_close = true;
  send_close_request(id);
  ASSERT_TRUE(testutil::eventually([&] { return world->close_requests.load() == before + 1; }));
  settle();
  EXPECT_THAT(xwininfo(id), HasSubstr("IsViewable"));

  world->prevent_close = false;
  send_close_request(id);
  ASSERT_TRUE(testutil::eventually([&] { return world->close_requests.load() == before + 2; }));
  EXPECT_TRUE(testutil::eventually([&] {
    return xwininfo(id).find("IsUnMapped") != std::string::npos;
  }));  // hidden, not destroyed
  EXPECT_FALSE(win("correction").is_visible().value());
  EXPECT_EQ(xid("correction"), id);
}

// --- threads -------------------------------------------------------------------------------------

TEST(GtkShellThreads, ManyMovesFromAnotherThreadSettleOnTheLastOne) {
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("overlay"));  // hidden windows move on show
  Window overlay = win("overlay");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(overlay.set_position(PhysicalPosition{i % 300, i % 200}).ok());
    ASSERT_TRUE(overlay.outer_position().ok());  // never waits for the loop
  }
  ASSERT_TRUE(overlay.set_position(PhysicalPosition{321, 123}).ok());
  settle();
  EXPECT_TRUE(testutil::eventually([&] {
    std::string info = xwininfo(xid("overlay"));
    return info_value(info, "Absolute upper-left X:") == 321 &&
           info_value(info, "Absolute upper-left Y:") == 123;
  }));
  settle();
  EXPECT_EQ(overlay.outer_position().value(), (PhysicalPosition{321, 123}))
      << xwininfo(xid("overlay"));
}

// What the process writes to its standard error while this lives.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(2)) {
    std::FILE* f = std::fopen(path().c_str(), "w");
    std::fflush(stderr);
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return testutil::read_file(path());
  }

 private:
  std::filesystem::path path() const { return dir_ / "stderr.txt"; }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  testutil::TempDir dir_;
  int saved_;
};

// A task that holds the loop too long is named in the log by its command, never with the
// call's arguments, and a page's command name cannot start a line of its own.
TEST(GtkShellThreads, ATaskThatHoldsTheLoopIsNamedWithoutItsArguments) {
  StderrCapture captured;
  for (const char* cmd : {"hold_briefly", "hold\n[app] forged"}) {
    probe(Json{{"action", "invoke"}, {"cmd", cmd}, {"args", {{"text", "geheim"}}}});
    ASSERT_TRUE(world->reports.next("main", "answer")) << cmd;
    ASSERT_TRUE(world->reports.next("overlay", "answer")) << cmd;
  }
  std::string log = captured.text();
  EXPECT_THAT(log, HasSubstr("[shell] a task held the loop for "));
  EXPECT_THAT(log, HasSubstr(" ms: hold_briefly\n"));
  EXPECT_THAT(log, HasSubstr(" ms: hold??app? forged\n"));
  EXPECT_THAT(log, Not(HasSubstr("geheim")));
  EXPECT_THAT(log, Not(HasSubstr("\n[app] forged")));
}

TEST(GtkShellThreads, AQuitBeforeTheLoopAndPostsAfterShutdownRunNothing) {
  auto backend = make_gtk_shell_backend({});
  ASSERT_TRUE(backend.ok()) << backend.error();
  (*backend)->quit();
  (*backend)->run_loop();  // returns at once
  (*backend)->shutdown();
  std::atomic<bool> ran{false};
  (*backend)->post([&] { ran = true; });
  settle();  // the shared main context runs what was queued
  EXPECT_FALSE(ran);
}

// --- monitors ------------------------------------------------------------------------------------

TEST(GtkShellMonitors, TheScreenInPhysicalPixelsWithGdksScale) {
  int scale = std::getenv("GDK_SCALE") ? std::atoi(std::getenv("GDK_SCALE")) : 1;
  auto monitors = app().available_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(monitors->front().scale_factor, scale);
  EXPECT_EQ(win("main").scale_factor().value(), scale);
  // A logical position becomes physical with the scale, both ways.
  ASSERT_NO_FATAL_FAILURE(show_and_wait_for_frame("overlay"));
  ASSERT_TRUE(win("overlay").set_position(LogicalPosition{30, 40}).ok());
  settle();
  EXPECT_TRUE(testutil::eventually([&] {
    std::string info = xwininfo(xid("overlay"));
    return info_value(info, "Absolute upper-left X:") == 30 * scale &&
           info_value(info, "Absolute upper-left Y:") == 40 * scale;
  }));
  probe(Json{{"action", "outer"}});
  EXPECT_EQ(world->reports.next("overlay", "outer"), (Json{{"x", 30 * scale}, {"y", 40 * scale}}));
  world->reports.next("main", "outer");
}

// --- a stand-in tray host -------------------------------------------------------------------

// The stand-in host (its own program) as a child of this test, once it owns its name; nullptr when
// it did not start.
std::unique_ptr<fernhand_e2e::Process> start_tray_host() {
  auto host = std::make_unique<fernhand_e2e::Process>(std::vector<std::string>{STAND_IN_TRAY_HOST},
                                                      std::vector<std::string>{});
  if (host->read_line(std::chrono::seconds(10)) != "ready") return nullptr;
  return host;
}

// --- the tray ------------------------------------------------------------------------------------

std::string gdbus(const std::string& dest, const std::string& path, const std::string& call) {
  return run("gdbus call --session --dest " + dest + " --object-path " + path + " --method " +
             call + " 2>&1");
}

// The id of the item labelled `label` in a dbusmenu layout as gdbus prints it.
std::optional<std::string> menu_item_id(const std::string& layout, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(layout, m, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>"))) {
    return std::nullopt;
  }
  return m[1].str();
}

bool clicked(const std::string& id) {
  std::lock_guard lock(world->mu);
  return std::find(world->tray_clicks.begin(), world->tray_clicks.end(), id) !=
         world->tray_clicks.end();
}

std::size_t icon_event_count() {
  std::lock_guard lock(world->mu);
  return world->icon_events.size();
}

struct TrayItem {
  std::string dest;
  std::string path;
};

// The item as the stand-in host saw it register (its next registration). In the late run the
// host starts on first use, as a desktop's panel that starts after the program does.
std::optional<TrayItem> next_registration() {
  auto line = world->tray_host->read_line(10000ms);
  if (!line) return std::nullopt;
  std::smatch m;
  if (!std::regex_match(*line, m, std::regex("item (\\S+) (\\S+)"))) return std::nullopt;
  std::string sender = m[1], service = m[2];
  if (service[0] == '/') return TrayItem{sender, service};
  return TrayItem{service, "/StatusNotifierItem"};
}

const TrayItem* tray_item() {
  static std::optional<TrayItem> item;
  if (item) return &*item;
  if (!testutil::eventually([] { return world->tray_created.load(); })) return nullptr;
  if (!world->tray_host) {
    EXPECT_FALSE(app().tray_connected()) << "connected before any host";
    world->tray_host = start_tray_host();
    if (!world->tray_host) return nullptr;
  }
  item = next_registration();
  return item ? &*item : nullptr;
}

bool has_tray_host() { return world->tray_host || world->late_tray_host; }

// A property of the item as a host reads it; nullptr when the call fails.
GVariant* item_property(const TrayItem& item, const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.dest.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The property as GVariant's text form ("'Talvero'", "false", ...).
std::string item_property_text(const TrayItem& item, const char* name) {
  GVariant* value = item_property(item, name);
  if (!value) return "<no such property>";
  std::string out = testing::variant_text(value);
  g_variant_unref(value);
  return out;
}

TEST(GtkShellTray, WithoutAHostTheTrayIsMadeButNotConnected) {
  if (world->tray_host) GTEST_SKIP() << "this run has a tray host";
  EXPECT_TRUE(testutil::eventually([] { return world->tray_created.load(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app().tray_connected());
}

TEST(GtkShellTray, TheHostShowsTheProgramsOwnIconAndTitle) {
  if (!has_tray_host()) GTEST_SKIP() << "runs with a tray host";
  const TrayItem* item = tray_item();
  ASSERT_TRUE(item) << "the item did not register";
  EXPECT_TRUE(testutil::eventually([] { return app().tray_connected(); }));
  struct Case {
    const char* property;
    const char* want;
  };
  for (const Case& c :
       {Case{"Id", "'talvero-gtk-test'"}, Case{"Title", "'Talvero'"},
        Case{"ToolTip", "('', [], 'Talvero', '')"}, Case{"Category", "'ApplicationStatus'"},
        Case{"Status", "'Active'"}, Case{"ItemIsMenu", "false"}, Case{"IconName", "''"}}) {
    EXPECT_EQ(item_property_text(*item, c.property), c.want) << c.property;
  }
  // The RGBA pixels of the tray's icon arrive as ARGB, row by row.
  GVariant* pixmaps = item_property(*item, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size),
            (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

// The host's left click brings the main window forward; its middle click reaches the handler as
// that button and leaves the windows alone.
TEST(GtkShellTray, TheHostsLeftClickBringsTheMainWindowForward) {
  if (!has_tray_host()) GTEST_SKIP() << "runs with a tray host";
  const TrayItem* item = tray_item();
  ASSERT_TRUE(item) << "the item did not register";
  ASSERT_TRUE(win("main").hide().ok());
  settle();
  struct Case {
    const char* method;
    MouseButton button;
    bool shows_main;
  };
  for (const Case& c : {Case{"SecondaryActivate", MouseButton::kMiddle, false},
                        Case{"Activate", MouseButton::kLeft, true}}) {
    SCOPED_TRACE(c.method);
    std::size_t before = icon_event_count();
    std::string reply = gdbus(item->dest, item->path,
                              std::string("org.kde.StatusNotifierItem.") + c.method + " -- 40 2");
    EXPECT_EQ(reply, "()\n");
    ASSERT_TRUE(testutil::eventually([&] { return icon_event_count() == before + 1; }));
    {
      std::lock_guard lock(world->mu);
      EXPECT_EQ(world->icon_events.back(),
                (TrayIconEvent{TrayIconEvent::Kind::kClick, c.button, ButtonState::kUp}));
    }
    settle();
    EXPECT_EQ(win("main").is_visible().value(), c.shows_main);
  }
  EXPECT_TRUE(world->x->wait_for_active(static_cast<::Window>(xid("main")), 5000ms));
  EXPECT_THAT(xwininfo(xid("main")), HasSubstr("IsViewable"));
  // A scroll over the icon means nothing here, but is no error.
  EXPECT_EQ(gdbus(item->dest, item->path, "org.kde.StatusNotifierItem.Scroll -- 1 vertical"),
            "()\n");
}

// The ids of the popup menus on screen.
std::vector<std::string> popup_menus() {
  std::vector<std::string> ids;
  std::istringstream tree(run("xwininfo -root -children"));
  std::string line;
  std::smatch m;
  while (std::getline(tree, line)) {
    if (!std::regex_search(line, m, std::regex("^\\s+(0x[0-9a-f]+) "))) continue;
    std::string id = m[1];
    if (run("xwininfo -id " + id).find("IsViewable") == std::string::npos) continue;
    if (run("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("POPUP_MENU") != std::string::npos) {
      ids.push_back(id);
    }
  }
  return ids;
}

// A host that shows no menu of its own asks the item for its menu: it opens where the host
// says, works from the keyboard, and changes no window.
TEST(GtkShellTray, TheHostsRightClickOpensTheMenuThroughTheShell) {
  if (!has_tray_host()) GTEST_SKIP() << "runs with a tray host";
  const TrayItem* item = tray_item();
  ASSERT_TRUE(item) << "the item did not register";
  bool main_visible = win("main").is_visible().value();
  std::size_t before = icon_event_count();
  EXPECT_EQ(gdbus(item->dest, item->path, "org.kde.StatusNotifierItem.ContextMenu -- 300 200"),
            "()\n");
  ASSERT_TRUE(testutil::eventually([&] { return icon_event_count() == before + 1; }));
  {
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->icon_events.back(),
              (TrayIconEvent{TrayIconEvent::Kind::kClick, MouseButton::kRight, ButtonState::kUp}));
  }
  std::vector<std::string> menus;
  ASSERT_TRUE(testutil::eventually([&] { return (menus = popup_menus()).size() == 1; }))
      << "no menu opened";
  std::string info = xwininfo(std::stoll(menus[0], nullptr, 16));
  EXPECT_NEAR(info_value(info, "Absolute upper-left X:"), 300, 20) << info;
  EXPECT_NEAR(info_value(info, "Absolute upper-left Y:"), 200, 20) << info;
  // The second item, "Minimieren".
  run("xdotool key Down Down Return");
  EXPECT_TRUE(testutil::eventually([] { return clicked("minimize"); }));
  EXPECT_TRUE(testutil::eventually([] { return popup_menus().empty(); }));
  EXPECT_EQ(win("main").is_visible().value(), main_visible);
}

// A panel that restarts runs a new watcher: the item registers with it again.
TEST(GtkShellTray, ATrayHostThatRestartsGetsTheItemAgain) {
  if (!has_tray_host()) GTEST_SKIP() << "runs with a tray host";
  ASSERT_TRUE(tray_item()) << "the item did not register";
  ASSERT_TRUE(testutil::eventually([] { return app().tray_connected(); }));
  world->tray_host->kill();
  world->tray_host->wait(5000ms);
  EXPECT_TRUE(testutil::eventually([] { return !app().tray_connected(); }));
  world->tray_host = start_tray_host();
  ASSERT_TRUE(world->tray_host) << "the stand-in tray host did not start again";
  auto again = next_registration();
  ASSERT_TRUE(again) << "the item did not register again";
  EXPECT_EQ(again->dest, tray_item()->dest);
  EXPECT_TRUE(testutil::eventually([] { return app().tray_connected(); }));
}

// The host's side as a desktop's tray uses it: its menu lists the items, and a click on one
// reaches the program. Runs last: it ends the program.
TEST(GtkShellTray, TheHostSeesTheMenuAndItsClicksReachTheProgram) {
  if (!has_tray_host()) GTEST_SKIP() << "runs with a tray host";
  const TrayItem* item = tray_item();
  ASSERT_TRUE(item) << "the item did not register";
  EXPECT_TRUE(testutil::eventually([] { return app().tray_connected(); }));
  std::smatch m;
  std::string menu = gdbus(item->dest, item->path,
                           "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
  ASSERT_TRUE(std::regex_search(menu, m, std::regex("'(/[^']+)'"))) << menu;
  std::string menu_path = m[1];
  std::string layout =
      gdbus(item->dest, menu_path, "com.canonical.dbusmenu.GetLayout -- 0 -1 \"[]\"");
  for (const char* label : {"Hauptfenster anzeigen", "Minimieren", "Beenden"}) {
    EXPECT_THAT(layout, HasSubstr(label));
  }
  EXPECT_THAT(layout, HasSubstr("'type': <'separator'>"));
  auto show = menu_item_id(layout, "Hauptfenster anzeigen");
  auto quit = menu_item_id(layout, "Beenden");
  ASSERT_TRUE(show && quit) << layout;
  gdbus(item->dest, menu_path, "com.canonical.dbusmenu.Event -- " + *show + " clicked \"<0>\" 0");
  EXPECT_TRUE(testutil::eventually([] { return clicked("show-main"); }));
  gdbus(item->dest, menu_path, "com.canonical.dbusmenu.Event -- " + *quit + " clicked \"<0>\" 0");
  EXPECT_TRUE(testutil::eventually([] { return world->loop_ended.load(); }));
  EXPECT_EQ(world->exit_code, 0);
}

bool handle(Invocation& call) {
  const std::string& cmd = call.command();
  if (cmd == "report") {
    world->reports.add(call.window_label(), call.args().value("what", ""),
                       call.args().contains("value") ? call.args()["value"] : Json());
    call.resolve(nullptr);
  } else if (cmd == "echo") {
    call.resolve(Json{{"args", call.args()}, {"window", call.window_label()}});
  } else if (cmd == "echo_text") {
    // The same answer as its UTF-8 JSON text.
    call.resolve_json_text(
        to_compact_json(Json{{"args", call.args()}, {"window", call.window_label()}}));
  } else if (cmd == "sourced_text") {
    // A text made, when it is written, from a source the arguments name (here as the test sets
    // it).
    std::string identity = call.args().value("identity", "");
    call.resolve_made(identity, [text = call.args().value("text", ""), identity] {
      return InvokeAnswer{true, nullptr, to_compact_json(Json(text)),
                          InvokeAnswer::Source{"sourced_text", identity}};
    });
  } else if (cmd == "broken_text") {
    // JSON text as a command may hold it from a file: `size` letters, then bytes that start no
    // UTF-8 sequence, an escaped quote and a whole two-byte character.
    call.resolve_json_text("\"" + std::string(call.args().value("size", 0), 'a') +
                           "\xff\xc3\\\"\xc3\xbc\"");
  } else if (cmd == "fail_text") {
    call.reject(Json("x"));
  } else if (cmd == "fail_object") {
    call.reject(Json{{"kind", "Io"}, {"message", "x"}});
  } else if (cmd == "drop") {
    // Answered by nobody: the responder goes away unanswered.
  } else if (cmd.rfind("hold", 0) == 0) {
    std::this_thread::sleep_for(120ms);  // on the loop, as a slow command would
    call.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace
}  // namespace talvero::platform::shell

int main(int argc, char** argv) {
  using namespace talvero::platform::shell;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  talvero::testutil::TempDir home;
  // A session bus only where the run brings its own (dbus-run-session).
  talvero::testing::use_private_gtk_environment(home.path(),
                                                std::getenv("GTK_SHELL_TEST_BUS") != nullptr);

  World w;
  world = &w;
  std::string why;
  w.has_wm = std::getenv("GTK_SHELL_TEST_NO_WM") == nullptr;
  w.x = talvero::fernhand_e2e::XSession::start(w.has_wm, &why);
  if (!w.x) {
    std::fprintf(stderr, "no X session: %s\n", why.c_str());
    return 1;
  }
  ::setenv("DISPLAY", w.x->display_name().c_str(), 1);
  // The script engine collects a small heap on a timer of its own soon after it grew; the heap of
  // a long history waits for more allocation instead. The web process runs without that timer,
  // as a long history's would.
  ::setenv("JSC_percentCPUPerMBForFullTimer", "0", 1);
  w.late_tray_host = std::getenv("GTK_SHELL_TEST_LATE_TRAY_HOST") != nullptr;
  if (std::getenv("GTK_SHELL_TEST_TRAY_HOST")) {
    w.tray_host = start_tray_host();
    if (!w.tray_host) {
      std::fprintf(stderr, "the stand-in tray host did not start\n");
      return 1;
    }
  }

  GtkShellOptions options{home / "webview", false, {}};
  options.first_window_park_limit = std::chrono::seconds(300);
  options.web_extensions_dir = TALVERO_WEB_EXTENSIONS_DIR;
  auto backend = make_gtk_shell_backend(std::move(options));
  if (!backend) {
    std::fprintf(stderr, "gtk shell: %s\n", backend.error().c_str());
    return 1;
  }
  Builder builder;
  builder.invoke_handler(handle);
  builder.setup([](App& a) -> ShellStatus {
    for (const char* label : {"main", "correction"}) {
      a.get_window(label)->on_window_event([](const WindowEvent& e) {
        if (e.kind != WindowEvent::Kind::kCloseRequested) return;
        ++world->close_requests;
        if (world->prevent_close) e.prevent_close();
      });
    }
    TrayConfig tray;
    tray.id = "talvero-gtk-test";
    tray.tooltip = "Talvero";
    tray.icon = Image{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    tray.menu = {MenuItem::item("show-main", "Hauptfenster anzeigen"),
                 MenuItem::item("minimize", "Minimieren"), MenuItem::separator_item(),
                 MenuItem::item("quit-app", "Beenden")};
    tray.menu_on_left_click = false;
    // As the program's own handler: a released left click brings the main window forward.
    tray.on_icon_event = [](App& app, const TrayIconEvent& e) {
      {
        std::lock_guard lock(world->mu);
        world->icon_events.push_back(e);
      }
      if (e.button != MouseButton::kLeft || e.state != ButtonState::kUp) return;
      if (auto main = app.get_window("main")) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
      }
    };
    tray.on_menu_event = [](App& app, const std::string& id) {
      {
        std::lock_guard lock(world->mu);
        world->tray_clicks.push_back(id);
      }
      if (id == "quit-app") app.request_exit(0);
    };
    world->tray_created = a.create_tray(std::move(tray)).ok();
    return talvero::Unit{};
  });
  auto built = builder.build(shell_config(), std::move(*backend));
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().message.c_str());
    return 1;
  }
  w.app.emplace(std::move(*built));

  int result = talvero::testing::run_beside_the_loop(
      *w.app, [] { return RUN_ALL_TESTS(); },
      [&](int code) {
        w.exit_code = code;
        w.loop_ended = true;
      });
  w.app.reset();
  return result;
}
