// fernhand's real binary against a private Xvfb: the clipboard it leaves behind, pastes into a
// small X client, activation with and without a window manager, and its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "x_session.h"

// Xlib's macros (None, Bool, ...) last, after gtest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace talvero::fernhand_e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const std::string kFernhand = FERNHAND_BINARY;
const std::string kPasteTarget = PASTE_TARGET_BINARY;
const std::string kXclip = "/usr/bin/xclip";

// Limits for what should take milliseconds, generous for a machine busy with parallel builds.
constexpr milliseconds kRunLimit(20000);
constexpr milliseconds kStartLimit(20000);

// German umlauts, an emoji above U+FFFF and line feeds: 26 scalars.
const std::string kText = "Grüße aus Köln 😀\nZeile 2\n\n";
constexpr int kTextChars = 26;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The clipboard holders fernhand left on this display: fernhand processes with its DISPLAY.
int holders_on(const std::string& display) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != std::filesystem::path(kFernhand)) continue;
    std::string environ_text = read_file(entry.path() / "environ");
    if (environ_text.find(std::string("DISPLAY=") + display + '\0') != std::string::npos) ++count;
  }
  return count;
}

bool wait_for_holders(const std::string& display, int count) {
  for (int i = 0; i < 200; ++i) {
    if (holders_on(display) == count) return true;
    usleep(10000);
  }
  return false;
}

// A private X server per test (ctest runs tests in parallel), a temporary folder, and helpers
// to run fernhand and start paste targets.
class FernhandE2eTest : public testing::Test {
 protected:
  void start_x(bool window_manager) {
    std::string why;
    x_ = XSession::start(window_manager, &why);
    if (!x_) GTEST_SKIP() << why;
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fernhand-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    targets_.clear();
    x_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string text_file(const std::string& text) {
    std::filesystem::path path = dir_ / ("text-" + std::to_string(files_++) + ".txt");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  RunResult fernhand(std::vector<std::string> args, bool debug = false) {
    args.insert(args.begin(), kFernhand);
    std::vector<std::string> env = x_->env();
    if (debug) env.push_back("FERNHAND_DEBUG=1");
    return run_to_end(args, env, kRunLimit);
  }

  RunResult xclip_out(const std::string& target) {
    return run_to_end({kXclip, "-o", "-selection", "clipboard", "-t", target}, x_->env(),
                      kRunLimit);
  }

  // Starts a paste target and waits for its ready line; `out` receives its pastes.
  TargetWindows start_target(std::vector<std::string> options, Process** process = nullptr) {
    std::string out = (dir_ / ("pasted-" + std::to_string(targets_.size()))).string();
    options.insert(options.begin(), {kPasteTarget, "--out", out});
    targets_.push_back(std::make_unique<Process>(options, x_->env()));
    outputs_.push_back(out);
    std::optional<std::string> ready = targets_.back()->read_line(kStartLimit);
    std::optional<TargetWindows> windows = ready ? parse_ready_line(*ready) : std::nullopt;
    if (!windows) {
      std::string out, err;
      targets_.back()->kill();
      targets_.back()->read_to_eof(&out, &err, milliseconds(1000));
      ADD_FAILURE() << "paste_target did not get ready: " << ready.value_or("") << out << err;
    }
    if (process != nullptr) *process = targets_.back().get();
    return windows.value_or(TargetWindows{});
  }

  // Kills the nth target and waits until the server has destroyed its windows (and so freed its
  // range of ids for the next client).
  void end_target(std::size_t n, Window top) {
    Display* d = x_->display();
    XSelectInput(d, top, StructureNotifyMask);
    XSync(d, False);
    targets_[n]->kill();
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    XEvent event;
    while (!XCheckTypedWindowEvent(d, top, DestroyNotify, &event)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the target's window stayed";
      usleep(1000);
    }
  }

  // A paste into the window of a program that has ended: fernhand's own first window takes the
  // freed id (the CLIPBOARD's owner, which its holder keeps), and must not take the paste.
  void expect_paste_into_ended_program_fails(Window top) {
    RunResult run = fernhand({"--hwnd=" + std::to_string(top), text_file("verwaist")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "paste: error: invalid target hwnd: " + std::to_string(top) + "\n");
    EXPECT_EQ(XGetSelectionOwner(x_->display(), XInternAtom(x_->display(), "CLIPBOARD", False)),
              top)
        << "fernhand's window did not take the ended program's id";
    EXPECT_EQ(xclip_out("UTF8_STRING").out, "verwaist");
  }

  // The next line of the nth target, or "<nothing>" after `timeout`.
  std::string target_says(std::size_t n, milliseconds timeout = kRunLimit) {
    return targets_[n]->read_line(timeout).value_or("<nothing>");
  }

  std::unique_ptr<XSession> x_;
  std::filesystem::path dir_;
  int files_ = 0;
  std::vector<std::unique_ptr<Process>> targets_;
  std::vector<std::string> outputs_;
};

TEST_F(FernhandE2eTest, ClipboardOnlyLeavesTheTextReadableWithThePrivateMark) {
  start_x(false);
  RunResult run = fernhand({"--clipboard-only", text_file(kText)}, /*debug=*/true);
  // run_to_end reads both pipes to EOF: the holder that lives on does not keep them open.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "paste: clipboard-only chars=" + std::to_string(kTextChars) + "\n");
  EXPECT_THAT(lines_of(run.err), ElementsAre("read_text:start", "clipboard:start", "done"));
  EXPECT_EQ(holders_on(x_->display_name()), 1);

  RunResult targets = xclip_out("TARGETS");
  ASSERT_EQ(targets.exit_code, 0) << targets.err;
  EXPECT_THAT(lines_of(targets.out),
              testing::UnorderedElementsAre("TARGETS", "UTF8_STRING", "text/plain;charset=utf-8",
                                            "STRING", "x-kde-passwordManagerHint"));
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint").out, "secret");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, kText);
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8").out, kText);
  EXPECT_EQ(xclip_out("STRING").out,
            "Gr\xFC\xDF"
            "e aus K\xF6ln ?\nZeile 2\n\n");
}

TEST_F(FernhandE2eTest, ANewerTextReplacesTheHolder) {
  start_x(false);
  ASSERT_EQ(fernhand({"--clipboard-only", text_file("erster")}).exit_code, 0);
  ASSERT_EQ(fernhand({"--clipboard-only", text_file("zweiter")}).exit_code, 0);
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "zweiter");
  EXPECT_TRUE(wait_for_holders(x_->display_name(), 1));
  // Another client taking the selection ends the last holder too.
  Process xclip({kXclip, "-i", "-selection", "clipboard", text_file("fremd")}, x_->env());
  ASSERT_EQ(xclip.wait(kStartLimit), 0);
  EXPECT_TRUE(wait_for_holders(x_->display_name(), 0));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "fremd");
}

TEST_F(FernhandE2eTest, PasteRunDeliversTheExactTextToTheTarget) {
  start_x(false);
  TargetWindows target = start_target({});
  TargetWindows other = start_target({"--take-focus"});
  ASSERT_TRUE(x_->wait_for_active(other.top, kStartLimit));

  RunResult run =
      fernhand({"--hwnd=" + std::to_string(target.top), "--method=ctrl+v", text_file(kText)},
               /*debug=*/true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "paste: ok hwnd=" + std::to_string(target.top) +
                         " chars=" + std::to_string(kTextChars) + " method=CtrlV\n");
  EXPECT_THAT(lines_of(run.err),
              ElementsAre("read_text:start", "clipboard:start", "activate:start",
                          "activate:is_window_ok", "activate:set_foreground", "activate:sleep",
                          "sendinput:start", "activate:return_focus", "done"));
  EXPECT_EQ(target_says(0), "pasted " + std::to_string(kText.size()));
  EXPECT_EQ(read_file(outputs_[0]), kText);
  // The window that had the focus has it again.
  EXPECT_EQ(x_->input_focus(), other.top);
}

TEST_F(FernhandE2eTest, TargetInFrontIsPastedWithoutActivation) {
  start_x(false);
  TargetWindows target = start_target({"--take-focus"});
  ASSERT_TRUE(x_->wait_for_active(target.top, kStartLimit));
  RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file("")}, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(lines_of(run.err), ElementsAre("read_text:start", "clipboard:start", "activate:start",
                                             "activate:is_window_ok", "activate:already_foreground",
                                             "sendinput:start", "done"));
  EXPECT_EQ(target_says(0), "pasted 0");
}

TEST_F(FernhandE2eTest, LargeTextsArriveWhole) {
  start_x(false);
  // Well above one X request (256 KiB), so the text goes in INCR chunks.
  std::string big;
  for (int i = 0; big.size() < 700 * 1024; ++i) big += "Zeile " + std::to_string(i) + " äöü 😀\n";
  TargetWindows target = start_target({"--take-focus"});
  RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file(big)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(target_says(0), "pasted " + std::to_string(big.size()));
  EXPECT_TRUE(read_file(outputs_[0]) == big);
  EXPECT_TRUE(xclip_out("UTF8_STRING").out == big);
}

TEST_F(FernhandE2eTest, RightClickLandsWhereThePointerIs) {
  start_x(false);
  TargetWindows target = start_target({"--take-focus"});
  x_->warp_pointer(target.top, 200, 150);
  RunResult run =
      fernhand({"--hwnd=" + std::to_string(target.top), "--method=right-click", text_file("x")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("method=RightClick"));
  EXPECT_EQ(target_says(0), "button 3");
}

TEST_F(FernhandE2eTest, HandlesThatAreNoWindowFailAndKeepTheClipboard) {
  start_x(false);
  TargetWindows target = start_target({"--take-focus"});
  // A real window's id plus 2^32 must not reach that window; the root window is the bare
  // desktop, where nothing receives a paste.
  const std::int64_t hwnds[] = {0x1FFFFF01, static_cast<std::int64_t>(target.top) + (1LL << 32), -1,
                                static_cast<std::int64_t>(DefaultRootWindow(x_->display()))};
  for (std::int64_t hwnd : hwnds) {
    RunResult run = fernhand({"--hwnd=" + std::to_string(hwnd), text_file("bleibt")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "paste: error: invalid target hwnd: " + std::to_string(hwnd) + "\n");
    EXPECT_EQ(xclip_out("UTF8_STRING").out, "bleibt");
  }
  EXPECT_EQ(target_says(0, milliseconds(300)), "<nothing>");
}

// A real xterm: Ctrl+V would type a literal control character there, and its Ctrl+Shift+V does
// nothing by default; Shift+Insert pastes PRIMARY, which fernhand offers as well.
TEST_F(FernhandE2eTest, XtermReceivesTheTextThroughShiftInsertAndPrimary) {
  const std::string xterm = "/usr/bin/xterm";
  if (!std::filesystem::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
  start_x(false);
  const std::filesystem::path id_file = dir_ / "windowid", typed = dir_ / "typed";
  const std::string script = "echo $WINDOWID > '" + id_file.string() + ".tmp' && mv '" +
                             id_file.string() + ".tmp' '" + id_file.string() +
                             "'; stty -icanon -echo; exec cat > '" + typed.string() + "'";
  std::vector<std::string> env = x_->env();
  env.push_back("LC_ALL=C.UTF-8");
  Process terminal({xterm, "-geometry", "60x10+0+0", "-e", "/bin/sh", "-c", script}, env, false);
  std::string window_id;
  for (int i = 0; i < 2000 && window_id.empty(); ++i) {
    window_id = read_file(id_file);
    if (window_id.empty()) usleep(10000);
  }
  ASSERT_FALSE(window_id.empty()) << "xterm did not start";
  TargetWindows other = start_target({"--take-focus"});
  ASSERT_TRUE(x_->wait_for_active(other.top, kStartLimit));

  const std::string text = "echo hallo aus fernhand 42";
  RunResult run = fernhand({"--hwnd=" + std::to_string(std::stoll(window_id)), text_file(text)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("paste: ok"));
  std::string received;
  for (int i = 0; i < 1000 && received.size() < text.size(); ++i) {
    received = read_file(typed);
    if (received.size() < text.size()) usleep(10000);
  }
  EXPECT_EQ(received, text);
  EXPECT_EQ(xclip_out("UTF8_STRING").out, text);
  EXPECT_EQ(run_to_end({kXclip, "-o", "-selection", "primary"}, x_->env(), kRunLimit).out, text);
}

TEST_F(FernhandE2eTest, RefusedActivationSendsNoInput) {
  start_x(false);
  // Without a window manager an unmapped window cannot take the focus.
  TargetWindows hidden = start_target({"--unmapped"});
  TargetWindows other = start_target({"--take-focus"});
  ASSERT_TRUE(x_->wait_for_active(other.top, kStartLimit));
  RunResult run = fernhand({"--hwnd=" + std::to_string(hidden.top), text_file("geheim")}, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  std::vector<std::string> err = lines_of(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "paste: error: target window not in front: " + std::to_string(hidden.top));
  EXPECT_THAT(err, testing::Contains(testing::StartsWith("activate:foreground_warning err=")));
  EXPECT_EQ(target_says(1, milliseconds(300)), "<nothing>");  // the window in front got nothing
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "geheim");
}

// A window manager that carries out activation requests only after `delay` (as a busy one does),
// or never (`honour` false): it announces _NET_ACTIVE_WINDOW and keeps the property itself.
class SlowWindowManager {
 public:
  SlowWindowManager(const std::string& display, milliseconds delay, bool honour)
      : d_(XOpenDisplay(display.c_str())), delay_(delay), honour_(honour) {
    Window root = DefaultRootWindow(d_);
    Window check = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom check_atom = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    for (Window w : {root, check}) {
      XChangeProperty(d_, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&check), 1);
    }
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&active_), 1);
    XSelectInput(d_, root, SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowWindowManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // What _NET_ACTIVE_WINDOW names.
  Window active() {
    std::lock_guard lock(mu_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), active_, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
      window = static_cast<Window>(*reinterpret_cast<long*>(data));
    }
    if (data != nullptr) XFree(data);
    return window;
  }
  // Makes `window` the active one now, as the user's click would.
  void activate(Window window) {
    std::lock_guard lock(mu_);
    set_active(window);
  }

 private:
  // As every window manager does, it marks the windows it manages with WM_STATE.
  void set_active(Window window) {
    long state[2] = {NormalState, None};
    Atom wm_state = XInternAtom(d_, "WM_STATE", False);
    XChangeProperty(d_, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
    XSetInputFocus(d_, window, RevertToParent, CurrentTime);
    XChangeProperty(d_, DefaultRootWindow(d_), active_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&window), 1);
    XSync(d_, False);
  }
  void run() {
    while (!stop_) {
      std::optional<Window> asked;
      {
        std::lock_guard lock(mu_);
        while (XPending(d_) > 0) {
          XEvent e;
          XNextEvent(d_, &e);
          if (e.type == ClientMessage && e.xclient.message_type == active_)
            asked = e.xclient.window;
        }
      }
      if (asked && honour_) {
        std::this_thread::sleep_for(delay_);
        std::lock_guard lock(mu_);
        set_active(*asked);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  Display* d_;
  milliseconds delay_;
  bool honour_;
  Atom active_ = None;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A busy window manager takes longer than the short wait after the request: the paste waits for
// the window to come to the front, and goes out only then; a refusal still sends nothing.
TEST_F(FernhandE2eTest, ActivationWaitsForASlowWindowManagerAndNeverPastesElsewhere) {
  start_x(false);
  TargetWindows target = start_target({});
  TargetWindows other = start_target({});
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honoured after 400 ms" : "never honoured");
    SlowWindowManager wm(x_->display_name(), milliseconds(400), honour);
    wm.activate(other.top);
    RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file("spät")}, true);
    if (honour) {
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(target_says(0), "pasted 5");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(lines_of(run.err).back(),
                "paste: error: target window not in front: " + std::to_string(target.top));
      EXPECT_EQ(target_says(0, milliseconds(300)), "<nothing>");
    }
    EXPECT_EQ(target_says(1, milliseconds(300)), "<nothing>");  // the other window got nothing
  }
}

// The CLIPBOARD text as UTF8_STRING, asked for on a connection of the test's own; nullopt when
// no answer came within `limit` or the owner refused.
std::optional<std::string> ask_for_clipboard(const std::string& display, milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom property = XInternAtom(d, "ASKED_CLIPBOARD", False);
  XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    if (XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (event.xselection.property != None &&
          XGetWindowProperty(d, window, property, 0, 1 << 20, False, utf8, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        text.emplace(reinterpret_cast<char*>(data), count);
      }
      if (data != nullptr) XFree(data);
      break;
    }
    usleep(1000);
  }
  XCloseDisplay(d);
  return text;
}

// fernhand owns the clipboard before it activates the target and hands it to its holder as it
// ends: a request in between waits and is answered.
TEST_F(FernhandE2eTest, ARequestWhileThePasteWaitsForActivationIsAnswered) {
  start_x(false);
  TargetWindows target = start_target({});
  SlowWindowManager wm(x_->display_name(), milliseconds(400), /*honour=*/false);
  const Atom clipboard = XInternAtom(x_->display(), "CLIPBOARD", False);
  const Window before = XGetSelectionOwner(x_->display(), clipboard);
  Process paste({kFernhand, "--hwnd=" + std::to_string(target.top), text_file("wartet")},
                x_->env());
  bool owned = false;
  for (int i = 0; i < 20000 && !owned; ++i) {
    owned = XGetSelectionOwner(x_->display(), clipboard) != before;
    if (!owned) usleep(1000);
  }
  ASSERT_TRUE(owned) << "fernhand did not take the clipboard";
  // The refused activation keeps fernhand waiting for a second from here.
  EXPECT_EQ(paste.wait(milliseconds(0)), std::nullopt);
  EXPECT_EQ(ask_for_clipboard(x_->display_name(), kRunLimit), "wartet");
  EXPECT_EQ(paste.wait(kRunLimit), 1);
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "wartet");
  EXPECT_EQ(target_says(0, milliseconds(300)), "<nothing>");
}

// openbox announces itself before it handles requests; a session must not hand it out earlier.
TEST_F(FernhandE2eTest, WindowMappedRightAfterTheWindowManagerStartsGetsMapped) {
  start_x(true);
  Display* d = x_->display();
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XSelectInput(d, window, StructureNotifyMask);
  XMapWindow(d, window);
  XFlush(d);
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  XEvent event;
  while (!XCheckTypedWindowEvent(d, window, MapNotify, &event)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "openbox never mapped the window";
    usleep(5000);
  }
}

TEST_F(FernhandE2eTest, ChildHandlePastesIntoItsFramedTopLevelWindow) {
  start_x(true);
  TargetWindows target = start_target({});
  TargetWindows other = start_target({});
  ASSERT_TRUE(x_->wait_for_active(other.top, kStartLimit));
  RunResult run = fernhand({"--hwnd=" + std::to_string(target.child), text_file(kText)}, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "paste: ok hwnd=" + std::to_string(target.child) +
                         " chars=" + std::to_string(kTextChars) + " method=CtrlV\n");
  EXPECT_THAT(lines_of(run.err), testing::Contains("activate:set_foreground"));
  EXPECT_EQ(target_says(0), "pasted " + std::to_string(kText.size()));
  EXPECT_EQ(read_file(outputs_[0]), kText);
  EXPECT_EQ(target_says(1, milliseconds(300)), "<nothing>");
}

// A client that holds the focus names the target in _NET_ACTIVE_WINDOW (a stale window-manager
// value looks the same): fernhand activates the target for real, and the client that names it
// receives no Ctrl+V.
TEST_F(FernhandE2eTest, AForgedActiveWindowTakesNoPaste) {
  start_x(true);
  TargetWindows target = start_target({});
  TargetWindows forger = start_target({});
  // openbox has given it the focus and named it: it writes the property no more.
  ASSERT_TRUE(x_->wait_for_focus(forger.top, kStartLimit));
  ASSERT_TRUE(x_->wait_for_active(forger.top, kStartLimit));
  Display* d = x_->display();
  Window named = target.top;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(&named), 1);
  XSync(d, False);
  ASSERT_EQ(x_->active_window(), target.top);

  RunResult run =
      fernhand({"--hwnd=" + std::to_string(target.top), text_file("nur hierhin")}, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(lines_of(run.err), testing::Contains("activate:set_foreground"));
  EXPECT_EQ(target_says(0), "pasted 11");
  EXPECT_EQ(read_file(outputs_[0]), "nur hierhin");
  EXPECT_EQ(target_says(1, milliseconds(300)), "<nothing>");
}

// The user went on in another window while the text was recognised: the text goes to the
// window of the press, and the focus back to where the user is.
TEST_F(FernhandE2eTest, TheFocusGoesBackToTheWindowTheUserWentTo) {
  start_x(true);
  TargetWindows editor = start_target({});
  TargetWindows terminal = start_target({});
  ASSERT_TRUE(x_->wait_for_focus(terminal.top, kStartLimit));

  RunResult run = fernhand({"--hwnd=" + std::to_string(editor.top), text_file("diktiert")}, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(lines_of(run.err), testing::Contains("activate:return_focus"));
  EXPECT_EQ(target_says(0), "pasted 8");
  EXPECT_EQ(read_file(outputs_[0]), "diktiert");
  EXPECT_TRUE(x_->wait_for_focus(terminal.top, kRunLimit))
      << "the focus stayed on " << x_->input_focus();
  EXPECT_EQ(target_says(1, milliseconds(300)), "<nothing>");
}

TEST_F(FernhandE2eTest, MinimisedTargetIsRestoredAndPasted) {
  start_x(true);
  TargetWindows target = start_target({"--iconic"});
  EXPECT_FALSE(x_->is_mapped(target.top));
  RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file("wieder da")}, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(lines_of(run.err), testing::Contains("activate:restore"));
  EXPECT_EQ(target_says(0), "pasted 9");
  EXPECT_TRUE(x_->is_mapped(target.top));
}

TEST_F(FernhandE2eTest, APasteIntoTheWindowOfAnEndedProgramFails) {
  start_x(true);
  TargetWindows target = start_target({});
  ASSERT_TRUE(x_->wait_for_active(target.top, kStartLimit));
  ASSERT_NO_FATAL_FAILURE(end_target(0, target.top));
  expect_paste_into_ended_program_fails(target.top);
}

// A window manager that leaves _NET_ACTIVE_WINDOW naming the ended program's window: fernhand
// would find "its" window in front and paste into itself.
TEST_F(FernhandE2eTest, AStaleActiveWindowOfAnEndedProgramTakesNoPaste) {
  start_x(false);
  TargetWindows target = start_target({});
  SlowWindowManager wm(x_->display_name(), milliseconds(0), /*honour=*/false);
  wm.activate(target.top);
  ASSERT_NO_FATAL_FAILURE(end_target(0, target.top));
  expect_paste_into_ended_program_fails(target.top);
  EXPECT_EQ(wm.active(), target.top);
}

// What a target saw up to its paste, in order: the check before the keys must not have moved
// its focus (a focus change of mode grab or ungrab closes popups and completion lists).
TEST_F(FernhandE2eTest, TheKeyboardCheckLetsTheTargetsOwnGrabThroughAndMovesNoFocus) {
  start_x(true);
  for (bool grabs : {false, true}) {
    SCOPED_TRACE(grabs ? "the target holds the keyboard" : "nobody holds the keyboard");
    std::vector<std::string> options = {"--report-focus"};
    if (grabs) options.push_back("--grab-keyboard");
    const std::size_t n = targets_.size();
    TargetWindows target = start_target(options);
    ASSERT_TRUE(x_->wait_for_active(target.top, kStartLimit));
    const std::string text = grabs ? "in die Konsole" : "ins Fenster";

    RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file(text)}, true);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "paste: ok hwnd=" + std::to_string(target.top) +
                           " chars=" + std::to_string(text.size()) + " method=CtrlV\n");
    std::vector<std::string> seen;
    for (std::string line = target_says(n); line != "pasted " + std::to_string(text.size());
         line = target_says(n)) {
      ASSERT_NE(line, "<nothing>") << testing::PrintToString(seen);
      seen.push_back(line);
    }
    EXPECT_THAT(seen,
                testing::Each(testing::AnyOf("focus-in normal", "focus-out normal",
                                             "focus-in while-grabbed", "focus-out while-grabbed")));
    EXPECT_EQ(read_file(outputs_[n]), text);
    const std::vector<std::string> steps = lines_of(run.err);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "sendinput:keyboard_held_by_target"), grabs);
  }
}

// The keyboard another client holds (a window manager's move, a screen locker) gets no paste
// keys (the check may tap Control alone, which nothing acts upon).
TEST_F(FernhandE2eTest, AKeyboardHeldByAnotherClientTakesNoPasteKeys) {
  start_x(true);
  TargetWindows target = start_target({});
  ASSERT_TRUE(x_->wait_for_active(target.top, kStartLimit));
  Display* grabber = XOpenDisplay(x_->display_name().c_str());
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber, False);

  RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file("nicht hier")}, true);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  std::vector<std::string> err = lines_of(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "paste: error: keyboard held by another client");
  EXPECT_THAT(err, testing::Contains("sendinput:keyboard_held"));

  // fernhand has ended: every key it sent is in the grabber's queue.
  XSync(grabber, False);
  const KeyCode control = XKeysymToKeycode(grabber, XK_Control_L);
  std::vector<int> pressed;
  XEvent event;
  while (XCheckTypedEvent(grabber, KeyPress, &event)) pressed.push_back(event.xkey.keycode);
  EXPECT_THAT(pressed, testing::Each(control));
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);

  // The tap left no key down, and nothing reached the target: its next paste is the first it
  // reports, whole.
  RunResult again = fernhand({"--hwnd=" + std::to_string(target.top), text_file("jetzt")});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(target_says(0), "pasted 5");
  EXPECT_EQ(read_file(outputs_[0]), "jetzt");
}

// A client's passive grab of Ctrl+V (a hotkey tool's) takes the press from the focused target,
// and no check before the keys can see it: the record of their delivery does.
TEST_F(FernhandE2eTest, PasteKeysThatAnotherClientTakesFailThePaste) {
  start_x(true);
  TargetWindows target = start_target({});
  ASSERT_TRUE(x_->wait_for_focus(target.top, kStartLimit));
  Display* grabber = XOpenDisplay(x_->display_name().c_str());
  ASSERT_NE(grabber, nullptr);
  const KeyCode v = XKeysymToKeycode(grabber, XK_v);
  XGrabKey(grabber, v, ControlMask, DefaultRootWindow(grabber), False, GrabModeAsync,
           GrabModeAsync);
  XSync(grabber, False);

  RunResult run = fernhand({"--hwnd=" + std::to_string(target.top), text_file("abgefangen")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "paste: error: paste keys went to another client\n");
  // fernhand has ended: the press it sent is in the grabber's queue.
  XSync(grabber, False);
  int taken = 0;
  XEvent event;
  while (XCheckTypedEvent(grabber, KeyPress, &event)) taken += event.xkey.keycode == v;
  EXPECT_EQ(taken, 1);
  XUngrabKey(grabber, v, ControlMask, DefaultRootWindow(grabber));
  XCloseDisplay(grabber);
  EXPECT_EQ(target_says(0, milliseconds(300)), "<nothing>");
}

}  // namespace
}  // namespace talvero::fernhand_e2e
