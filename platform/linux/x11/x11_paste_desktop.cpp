#include "talvero/platform/x11_paste_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_clients.h"
#include "x11_fake_input.h"
#include "x11_key_delivery.h"
#include "x11_selection_holder.h"

namespace talvero::platform {

namespace {

using x11::HeldFormat;

constexpr ClipboardFormat kFirstRegisteredFormat = 0xC000;
constexpr long kIconicState = 3;
// X resource ids have their top three bits clear; larger handles must not be cut to a real id.
constexpr Hwnd kMaxWindowId = 0x1FFFFFFF;
// How deep below a top-level frame the client window is looked for.
constexpr int kClientSearchDepth = 4;
// How deep below the root the window at a point is looked for.
constexpr int kPointSearchDepth = 16;
// X has no window threads; a found window reports this thread id.
constexpr std::uint32_t kWindowThreadId = 1;
// The pager source indication: window managers honour it without focus-stealing checks.
constexpr long kActivateSourcePager = 2;
// How long an activation request may take the window manager, and how often it is looked at.
constexpr std::chrono::milliseconds kActivationLimit{1000};
constexpr std::chrono::milliseconds kActivationPoll{5};
// How long the record of a key's delivery may take.
constexpr std::chrono::milliseconds kKeyDeliveryLimit{1000};
// The property that marks the windows of our own helpers (the clipboard's owner, the keyboard
// probe's window): they are never a paste target, whichever process holds them now.
constexpr const char* kHelperWindowAtom = "_TALVERO_HELPER_WINDOW";

// Xlib reports protocol errors through one process-wide handler. The errors of our own
// connections are kept for the thread that made the request; those of other connections in the
// process (a toolkit's, the key state's) go on to the handler installed before ours.
thread_local int g_x_error = Success;
XErrorHandler g_previous_handler = nullptr;
// Never destroyed: a desktop may still be in use on another thread while the process exits.
std::mutex& g_displays_mu = *new std::mutex();
std::vector<Display*>& g_displays = *new std::vector<Display*>();

bool is_our_display(Display* display) {
  std::lock_guard lock(g_displays_mu);
  return std::find(g_displays.begin(), g_displays.end(), display) != g_displays.end();
}

int record_x_error(Display* display, XErrorEvent* event) {
  if (!is_our_display(display) && g_previous_handler != nullptr) {
    return g_previous_handler(display, event);
  }
  g_x_error = event->error_code;
  return 0;
}

void forget_display(Display* display) {
  std::lock_guard lock(g_displays_mu);
  g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), display), g_displays.end());
}

void close_display(Display* display) {
  XCloseDisplay(display);
  forget_display(display);
}

// The clipboard connections after their holders took them over: this process must not send on
// them again (not even to close them), and they stay reachable so that leak checkers do not
// count them (hence never destroyed, not even at exit). One per clipboard set, a few kilobytes
// each.
std::vector<Display*>* const g_handed_over_displays = new std::vector<Display*>();

std::uint32_t code_for_x_error(int error) {
  switch (error) {
    case BadWindow:
      return kErrorInvalidWindowHandle;
    case BadMatch:
    case BadAccess:
      return kErrorAccessDenied;
    case BadAlloc:
      return kErrorNotEnoughMemory;
    default:
      return kErrorInvalidParameter;
  }
}

// Server-side errors of the requests since the previous call.
int sync_errors(Display* display) {
  XSync(display, False);
  int error = g_x_error;
  g_x_error = Success;
  return error;
}

class X11PasteDesktop : public PasteDesktop {
 public:
  explicit X11PasteDesktop(bool short_run) : short_run_(short_run) {}
  ~X11PasteDesktop() override {
    if (short_run_) {
      // The run's one connection goes to the holder, if there is a clipboard to serve; else
      // the exit closes it (every request of ours was synced or is flushed here).
      if (window_display_ != nullptr && !held_.empty()) {
        start_holder(window_display_, owner_, owned_since_, held_);
      } else if (window_display_ != nullptr) {
        XFlush(window_display_);
        keep_unclosed(window_display_);
      }
      return;
    }
    if (clipboard_display_ != nullptr) close_display(clipboard_display_);
    if (window_display_ != nullptr) close_display(window_display_);
  }

  bool open_clipboard() override {
    if (open_) return fail(kErrorAccessDenied);
    if (clipboard() == nullptr) return fail(kErrorDeviceNotConnected);
    open_ = true;
    return true;
  }

  bool empty_clipboard() override {
    if (!open_) return fail(kErrorClipboardNotOpen);
    pending_.clear();
    held_.clear();
    owns_ = false;
    Display* d = clipboard();
    if (d == nullptr) return fail(kErrorDeviceNotConnected);
    if (owner_ == None) {
      owner_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
      mark_helper(d, owner_, clipboard_atoms_.helper);
      XSelectInput(d, owner_, PropertyChangeMask);
    }
    Time now = server_time(d, owner_, clipboard_atoms_.timestamp);
    XSetSelectionOwner(d, clipboard_atoms_.clipboard, owner_, now);
    // Another client may have taken it at a later time already.
    if (XGetSelectionOwner(d, clipboard_atoms_.clipboard) != owner_) {
      return fail(kErrorAccessDenied);
    }
    owned_since_ = now;
    owns_ = true;
    return true;
  }

  bool set_clipboard_data(ClipboardFormat format, GlobalHandle block) override {
    if (!open_) return fail(kErrorClipboardNotOpen);
    if (!owns_) return fail(kErrorAccessDenied);  // not emptied, so not ours
    std::string name;
    if (format >= kFirstRegisteredFormat) {
      if (format - kFirstRegisteredFormat >= format_names_.size()) {
        return fail(kErrorInvalidParameter);
      }
      name = format_names_[format - kFirstRegisteredFormat];
    } else if (format != kCfUnicodeText) {
      return fail(kErrorInvalidParameter);
    }
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return fail(kErrorInvalidHandle);
    pending_.push_back(HeldFormat{format, std::move(name), std::move(it->second)});
    blocks_.erase(it);
    return true;
  }

  ClipboardFormat register_clipboard_format(std::string_view name) override {
    if (name.empty()) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    auto it = std::find(format_names_.begin(), format_names_.end(), name);
    if (it == format_names_.end()) {
      it = format_names_.insert(format_names_.end(), std::string(name));
    }
    return kFirstRegisteredFormat + static_cast<ClipboardFormat>(it - format_names_.begin());
  }

  // What was set is served from here on: by a holder forked now on the clipboard's own
  // connection, or in a short run by the one forked when the run's desktop goes (until then the
  // requests wait on the connection, and the holder answers them).
  bool close_clipboard() override {
    if (!open_) return fail(kErrorClipboardNotOpen);
    open_ = false;
    if (!owns_) return true;
    owns_ = false;
    std::vector<HeldFormat> formats = std::move(pending_);
    pending_.clear();
    if (short_run_) {
      // PRIMARY is offered from now on, as CLIPBOARD is: the paste keys may ask for it before
      // the holder runs (the holder takes it again at the same time, which changes nothing).
      bool primary = std::any_of(formats.begin(), formats.end(), [](const HeldFormat& f) {
        return f.name == kPrimarySelectionFormat;
      });
      if (primary) XSetSelectionOwner(window_display_, XA_PRIMARY, owner_, owned_since_);
      held_ = std::move(formats);
      return true;
    }
    Display* d = clipboard_display_;
    clipboard_display_ = nullptr;
    Window owner = owner_;
    owner_ = None;
    if (formats.empty()) {
      close_display(d);  // gives the selection up
      return true;
    }
    return start_holder(d, owner, owned_since_, formats) || fail(kErrorNotEnoughMemory);
  }

  GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) override {
    if (flags != kGmemMoveable) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    std::string block;
    try {
      block.resize(bytes);
    } catch (const std::bad_alloc&) {
      fail(kErrorNotEnoughMemory);
      return 0;
    }
    GlobalHandle handle = next_block_++;
    blocks_.emplace(handle, std::move(block));
    return handle;
  }

  void* global_lock(GlobalHandle block) override {
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      fail(kErrorInvalidHandle);
      return nullptr;
    }
    return it->second.data();
  }

  bool global_unlock(GlobalHandle block) override {
    return blocks_.count(block) > 0 || fail(kErrorInvalidHandle);
  }

  Hwnd get_ancestor(Hwnd window, std::uint32_t flags) override {
    if (flags != kGaRoot) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    Display* d = windows();
    if (d == nullptr || !valid_id(window)) return 0;
    // A short run asks for the same window's more than once, and its windows stay in place in
    // the few milliseconds it lasts.
    if (auto known = top_levels_.find(window); known != top_levels_.end()) return known->second;
    std::optional<Window> client = top_level_client(d, static_cast<Window>(window));
    const Hwnd top = client ? static_cast<Hwnd>(*client) : 0;
    if (short_run_ && top != 0) top_levels_.emplace(window, top);
    return top;
  }

  bool is_window(Hwnd window) override {
    Display* d = windows();
    if (d == nullptr) return false;
    // A root window is the bare desktop: no program receives what is pasted there. An id of our
    // own range is ours, whoever had it before (a program that ended leaves its range to the
    // next client), and a helper's window takes no paste either.
    if (!valid_id(window) || is_root(d, window) || is_ours(window)) {
      return fail(kErrorInvalidWindowHandle);
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, static_cast<Window>(window), &attributes) == 0) return false;
    return !is_helper(d, static_cast<Window>(window)) || fail(kErrorInvalidWindowHandle);
  }

  Hwnd get_foreground_window() override {
    Display* d = windows();
    if (d == nullptr) return 0;
    if (window_manager_activates(d)) {
      std::vector<long> active = read_longs(d, DefaultRootWindow(d), atoms_.net_active_window);
      if (active.empty() || is_root(d, active[0]) || !is_target(d, active[0])) return 0;
      return static_cast<Hwnd>(active[0]);
    }
    // None, PointerRoot and a root window holding the focus (its window closed, a click on the
    // bare desktop) are no foreground window.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || is_root(d, static_cast<Hwnd>(focus))) return 0;
    std::optional<Window> top = top_level_client(d, focus);
    return top && is_target(d, static_cast<Hwnd>(*top)) ? static_cast<Hwnd>(*top) : 0;
  }

  // The window on the way up from the focus that a window manager manages (the one with
  // WM_STATE); without a window manager the root's child that holds the focus. A focus on a
  // window manager's own window (a frame, its window for no focus) is on none.
  Hwnd get_focus_window() override {
    Display* d = windows();
    if (d == nullptr) return 0;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    Window root = None;
    for (Window current = focus;;) {
      if (has_wm_state(d, current)) return as_target(d, current);
      std::optional<Window> parent = parent_of(d, current, &root);
      if (!parent || current == root) return 0;
      if (*parent == root) return window_manager_activates(d) ? 0 : as_target(d, current);
      current = *parent;
    }
  }

  bool is_iconic(Hwnd window) override {
    Display* d = windows();
    if (d == nullptr || !valid_id(window)) return false;
    std::vector<long> state = read_longs(d, static_cast<Window>(window), atoms_.wm_state);
    return !state.empty() && state[0] == kIconicState;
  }

  bool show_window(Hwnd window, int command) override {
    Display* d = windows();
    if (d == nullptr) return false;
    if (command != kSwRestore) return fail(kErrorInvalidParameter);
    if (!valid_id(window)) return fail(kErrorInvalidWindowHandle);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, static_cast<Window>(window), &attributes) == 0) {
      return fail(kErrorInvalidWindowHandle);
    }
    // Mapping an iconic client is its request to be restored (ICCCM).
    XMapRaised(d, static_cast<Window>(window));
    sync_errors(d);
    return attributes.map_state == IsViewable;
  }

  bool set_foreground_window(Hwnd window) override {
    Display* d = windows();
    if (d == nullptr) return false;
    if (!valid_id(window) || is_root(d, window)) return fail(kErrorInvalidWindowHandle);
    auto w = static_cast<Window>(window);
    sync_errors(d);
    if (window_manager_activates(d)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = atoms_.net_active_window;
      event.xclient.format = 32;
      event.xclient.data.l[0] = kActivateSourcePager;
      event.xclient.data.l[1] = CurrentTime;
      event.xclient.data.l[2] = static_cast<long>(get_foreground_window());
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &event);
      int error = sync_errors(d);
      if (error != Success) return fail(code_for_x_error(error));
      // The window manager carries the request out in its own time, which on a busy desktop is
      // well past a caller's short wait; a foreground change on Windows is done when the call
      // returns. So wait for it here, within a limit (a refusal looks the same as slowness),
      // until the focus itself is there: _NET_ACTIVE_WINDOW may name the window already, stale
      // or written by any client.
      const auto deadline = std::chrono::steady_clock::now() + kActivationLimit;
      while (get_focus_window() != window && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kActivationPoll);
      }
      return true;
    } else {
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    int error = sync_errors(d);
    return error == Success || fail(code_for_x_error(error));
  }

  bool get_cursor_pos(Point* point) override {
    Display* d = windows();
    if (d == nullptr) return false;
    if (point == nullptr) return fail(kErrorInvalidParameter);
    Window root = None, child = None;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int buttons = 0;
    // False when the pointer is on another screen than ours.
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &window_x,
                      &window_y, &buttons) == 0) {
      return fail(kErrorAccessDenied);
    }
    *point = Point{root_x, root_y};
    return true;
  }

  // The deepest viewable window at the point, then its top-level client, as get_ancestor gives
  // it: so a window manager's frame yields the client inside it.
  Hwnd window_from_point(Point point) override {
    Display* d = windows();
    if (d == nullptr) return 0;
    Window root = DefaultRootWindow(d);
    Window deepest = root;
    for (int depth = 0; depth < kPointSearchDepth; ++depth) {
      Window child = None;
      int x = 0, y = 0;
      if (XTranslateCoordinates(d, root, deepest, point.x, point.y, &x, &y, &child) == 0 ||
          child == None) {
        break;
      }
      deepest = child;
    }
    if (deepest == root) return 0;
    std::optional<Window> client = top_level_client(d, deepest);
    return client ? static_cast<Hwnd>(*client) : 0;
  }

  // The process id is the window's _NET_WM_PID, which clients set on their top-level windows.
  std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id) override {
    if (process_id != nullptr) *process_id = 0;
    Display* d = windows();
    if (d == nullptr) return 0;
    if (!is_window(window)) {
      fail(kErrorInvalidWindowHandle);
      return 0;
    }
    std::vector<long> pid = read_longs(d, static_cast<Window>(window), atoms_.net_wm_pid);
    if (process_id != nullptr && !pid.empty() && pid[0] > 0) {
      *process_id = static_cast<std::uint32_t>(pid[0]);
    }
    return kWindowThreadId;
  }

  std::string get_class_name(Hwnd window) override {
    Display* d = windows();
    // No class for a window that is gone (the hint read fails) or for the bare desktop.
    if (d == nullptr || !valid_id(window) || is_root(d, window)) {
      fail(kErrorInvalidWindowHandle);
      return "";
    }
    XClassHint hint{};
    if (XGetClassHint(d, static_cast<Window>(window), &hint) == 0) return "";
    std::string name = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
  }

  std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override {
    Display* d = windows();
    if (d == nullptr) return 0;
    if (map_type != kMapvkVkToVsc) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    KeyCode keycode = keycode_for_vk(d, code);
    return keycode == 0 ? 0 : keycode - kScanToKeycode;
  }

  std::uint32_t send_input(std::span<const InputRecord> records, int record_size) override {
    Display* d = windows();
    if (d == nullptr) return 0;
    if (record_size != static_cast<int>(sizeof(InputRecord))) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    if (xtest_opcode(d) == 0) {
      fail(kErrorNotSupported);
      return 0;
    }
    std::uint32_t inserted = fake_events(d, records);
    // The server has taken the events once the sync returns.
    sync_errors(d);
    if (inserted < records.size()) fail(kErrorInvalidParameter);
    return inserted;
  }

  // A grab for a window that is not viewable: the server answers "already grabbed" while another
  // client holds the keyboard and "not viewable" else, and never takes the grab, so no window
  // sees a focus change.
  bool keyboard_held_elsewhere() override {
    Display* d = windows();
    if (d == nullptr) return false;
    if (probe_window_ == None) {
      probe_window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                    InputOnly, CopyFromParent, 0, nullptr);
      mark_helper(d, probe_window_, atoms_.helper);
    }
    int grabbed = XGrabKeyboard(d, probe_window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) {  // a server that grants it after all: give it back at once
      XUngrabKeyboard(d, CurrentTime);
      XFlush(d);
    }
    return grabbed == AlreadyGrabbed || grabbed == GrabFrozen;
  }

  // The holder takes a tap of the Control key, and the record of its delivery names the client
  // that received it: the window's (or its top-level window's) or another. A grab through
  // XInput delivers outside the record: its holder cannot be told, and counts as another.
  bool keyboard_held_by(Hwnd window) override {
    Display* d = windows();
    if (d == nullptr || !valid_id(window) || xtest_opcode(d) == 0) return false;
    KeyCode control = keycode_for_vk(d, kVkControl);
    if (control == 0) return false;
    auto w = static_cast<Window>(window);
    std::vector<XID> owners = {x11::client_of(d, w)};
    if (std::optional<Window> top = top_level_client(d, w))
      owners.push_back(x11::client_of(d, *top));
    Display* recording = connect();
    if (recording == nullptr) return false;
    const int opcode = *xtest_opcode_;
    std::optional<std::vector<XID>> receivers = x11::clients_receiving_key(
        d, recording, control,
        [&] {
          x11::fake_input(d, opcode, KeyPress, control);
          x11::fake_input(d, opcode, KeyRelease, control);
        },
        kKeyDeliveryLimit);
    close_display(recording);
    return receivers && !receivers->empty() &&
           std::all_of(receivers->begin(), receivers->end(), [&](XID client) {
             return std::find(owners.begin(), owners.end(), client) != owners.end();
           });
  }

  bool input_stays_after_focus_change() override { return true; }

  // The record of the input's delivery tells which clients the last key press went to. Without
  // RECORD (or a record that did not start) the input goes out all the same, and the focus
  // after it stands for its delivery, as on Windows.
  std::uint32_t send_input_to(Hwnd window, std::span<const InputRecord> records, int record_size,
                              KeyDelivery* delivery) override {
    *delivery = KeyDelivery::kNowhere;
    Display* d = windows();
    if (d == nullptr) return 0;
    auto last_press = std::find_if(records.rbegin(), records.rend(), [](const InputRecord& r) {
      return r.type == InputType::kKeyboard && (r.ki.flags & kKeyeventfKeyup) == 0;
    });
    if (record_size != static_cast<int>(sizeof(InputRecord)) || last_press == records.rend() ||
        !valid_id(window)) {
      fail(kErrorInvalidParameter);
      return 0;
    }
    if (xtest_opcode(d) == 0) {
      fail(kErrorNotSupported);
      return 0;
    }
    const std::uint32_t keycode = keycode_of(d, last_press->ki);
    const XID owner = x11::client_of(d, static_cast<XID>(window));

    std::optional<std::uint32_t> inserted;
    std::optional<std::vector<XID>> receivers;
    if (Display* recording = keycode <= 255 ? connect() : nullptr; recording != nullptr) {
      receivers = x11::clients_receiving_key(
          d, recording, static_cast<KeyCode>(keycode), [&] { inserted = fake_events(d, records); },
          kKeyDeliveryLimit);
      close_display(recording);
    }
    if (!inserted) {
      inserted = send_input(records, record_size);
      std::optional<Window> top = top_level_client(d, static_cast<Window>(window));
      if (top && get_focus_window() == static_cast<Hwnd>(*top)) *delivery = KeyDelivery::kTarget;
      return *inserted;
    }
    sync_errors(d);
    if (*inserted < records.size()) fail(kErrorInvalidParameter);
    if (receivers && !receivers->empty()) {
      const bool reached =
          std::find(receivers->begin(), receivers->end(), owner) != receivers->end();
      *delivery = reached ? KeyDelivery::kTarget : KeyDelivery::kElsewhere;
    }
    return *inserted;
  }

  std::uint32_t get_last_error() override { return last_error_; }

 private:
  // X keycodes are scan codes plus 8 on evdev keymaps.
  static constexpr std::uint32_t kScanToKeycode = 8;

  struct Atoms {
    Atom wm_state = None;
    Atom net_active_window = None;
    Atom net_supported = None;
    Atom net_supporting_wm_check = None;
    Atom net_wm_pid = None;
    Atom helper = None;
  };

  struct ClipboardAtoms {
    Atom clipboard = None;
    Atom timestamp = None;
    Atom helper = None;
  };

  bool fail(std::uint32_t code) {
    last_error_ = code;
    return false;
  }

  static bool valid_id(Hwnd window) { return window > 0 && window <= kMaxWindowId; }

  // In the id range of one of our connections.
  bool is_ours(Hwnd window) const {
    for (Display* d : {window_display_, clipboard_display_}) {
      if (d != nullptr && x11::is_own_id(d, static_cast<XID>(window))) return true;
    }
    return false;
  }

  static void mark_helper(Display* d, Window window, Atom helper) {
    long one = 1;
    XChangeProperty(d, window, helper, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&one), 1);
  }

  bool is_helper(Display* d, Window window) {
    return !read_longs(d, window, atoms_.helper).empty();
  }

  // A window a paste may go to: none of ours or of our helpers.
  bool is_target(Display* d, Hwnd window) {
    return !is_ours(window) && !is_helper(d, static_cast<Window>(window));
  }
  Hwnd as_target(Display* d, Window window) {
    return is_target(d, static_cast<Hwnd>(window)) ? static_cast<Hwnd>(window) : 0;
  }

  static bool is_root(Display* d, Hwnd window) {
    for (int screen = 0; screen < ScreenCount(d); ++screen) {
      if (static_cast<Hwnd>(RootWindow(d, screen)) == window) return true;
    }
    return false;
  }

  Display* connect() {
    // XKB costs two round trips at connection set-up; the short run looks keycodes up in the
    // core keyboard mapping.
    if (short_run_) XkbIgnoreExtension(True);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return nullptr;
    {
      std::lock_guard lock(g_displays_mu);
      g_displays.push_back(d);
    }
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(record_x_error); });
    return d;
  }

  // The time of a property change on our own window: a real server time to own a selection
  // with, as ICCCM asks.
  static Time server_time(Display* d, Window owner, Atom stamp) {
    XChangeProperty(d, owner, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(d, owner, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  // Forks the process that owns the selection on `d` from now on; `d` is the holder's then
  // (or lost with it), and this process must not send on it again.
  bool start_holder(Display* d, Window owner, Time owned_since,
                    const std::vector<HeldFormat>& formats) {
    XFlush(d);
    pid_t pid = fork();
    if (pid == 0) {
      // Else the holder is a grandchild: a long-lived program that sets the clipboard again
      // and again is left with no zombie of each holder that ended.
      if (!short_run_) {
        pid_t holder = fork();
        if (holder != 0) _exit(holder < 0 ? 1 : 0);
      }
      x11::run_selection_holder(d, owner, owned_since, formats);
    }
    int status = 0;
    if (pid > 0 && !short_run_) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Closing our copy of the socket sends nothing.
    close(ConnectionNumber(d));
    keep_unclosed(d);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A connection this process no longer sends on.
  static void keep_unclosed(Display* d) {
    forget_display(d);
    std::lock_guard lock(g_displays_mu);
    g_handed_over_displays->push_back(d);
  }

  // Interns the connection's atoms in one batch, the holder's with them.
  template <std::size_t N>
  static std::array<Atom, N + std::size(x11::kHolderAtomNames)> intern_atoms(
      Display* d, const char* const (&names)[N]) {
    std::array<const char*, N + std::size(x11::kHolderAtomNames)> all{};
    std::copy(std::begin(names), std::end(names), all.begin());
    std::copy(std::begin(x11::kHolderAtomNames), std::end(x11::kHolderAtomNames), all.begin() + N);
    std::array<Atom, N + std::size(x11::kHolderAtomNames)> atoms{};
    XInternAtoms(d, const_cast<char**>(all.data()), static_cast<int>(all.size()), False,
                 atoms.data());
    return atoms;
  }

  // The clipboard's connection: the windows' one in a short run, else one per clipboard set
  // (each goes to its holder).
  Display* clipboard() {
    if (short_run_) return windows();
    if (clipboard_display_ == nullptr) {
      clipboard_display_ = connect();
      if (clipboard_display_ != nullptr) {
        constexpr const char* names[] = {"CLIPBOARD", "_TALVERO_TIMESTAMP", kHelperWindowAtom};
        auto atoms = intern_atoms(clipboard_display_, names);
        clipboard_atoms_ = ClipboardAtoms{atoms[0], atoms[1], atoms[2]};
      }
    }
    return clipboard_display_;
  }

  Display* windows() {
    if (window_display_ == nullptr && !window_connect_failed_) {
      window_display_ = connect();
      window_connect_failed_ = window_display_ == nullptr;
      if (window_display_ != nullptr) {
        // A short run's clipboard is on this connection too.
        constexpr const char* names[] = {
            "WM_STATE",    "_NET_ACTIVE_WINDOW", "_NET_SUPPORTED",     "_NET_SUPPORTING_WM_CHECK",
            "_NET_WM_PID", "CLIPBOARD",          "_TALVERO_TIMESTAMP", kHelperWindowAtom};
        auto atoms = intern_atoms(window_display_, names);
        atoms_ = Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[7]};
        clipboard_atoms_ = ClipboardAtoms{atoms[5], atoms[6], atoms[7]};
      }
    }
    if (window_display_ == nullptr) fail(kErrorDeviceNotConnected);
    return window_display_;
  }

  // A 32-bit property as longs (Xlib's form); empty when missing or of another format.
  static std::vector<long> read_longs(Display* d, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(d, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        format == 32 && data != nullptr) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  bool has_wm_state(Display* d, Window window) {
    return !read_longs(d, window, atoms_.wm_state).empty();
  }

  // The parent of `window`, or nullopt when it is no window; `root` receives the root.
  static std::optional<Window> parent_of(Display* d, Window window, Window* root,
                                         std::vector<Window>* children = nullptr) {
    Window parent = None;
    Window* kids = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, window, root, &parent, &kids, &count) == 0) return std::nullopt;
    if (children != nullptr) children->assign(kids, kids + count);
    if (kids != nullptr) XFree(kids);
    return parent;
  }

  // The client window (the one with WM_STATE) on the way up from `window`, else inside the
  // root's child that holds it (a window manager's frame), else that root child itself.
  std::optional<Window> top_level_client(Display* d, Window window) {
    Window root = None;
    Window current = window;
    std::optional<Window> found;
    std::vector<Window> children;
    while (true) {
      std::optional<Window> parent = parent_of(d, current, &root, &children);
      if (!parent) return std::nullopt;
      if (current == root) return std::nullopt;
      if (!found && has_wm_state(d, current)) found = current;
      if (*parent == root) break;
      current = *parent;
    }
    if (found) return found;
    return find_client_below(d, children).value_or(current);
  }

  // Breadth first among the children of a root child (`top_children`) and below them.
  std::optional<Window> find_client_below(Display* d, const std::vector<Window>& top_children) {
    std::deque<std::pair<Window, int>> queue;
    for (Window child : top_children) queue.emplace_back(child, 1);
    while (!queue.empty()) {
      auto [window, depth] = queue.front();
      queue.pop_front();
      if (has_wm_state(d, window)) return window;
      if (depth == kClientSearchDepth) continue;
      Window root = None;
      std::vector<Window> children;
      if (!parent_of(d, window, &root, &children)) continue;
      for (Window child : children) queue.emplace_back(child, depth + 1);
    }
    return std::nullopt;
  }

  // A window manager that manages activation: its check window points to itself and it lists
  // _NET_ACTIVE_WINDOW as supported.
  bool window_manager_activates(Display* d) {
    if (!wm_activates_) {
      wm_activates_ = false;
      Window root = DefaultRootWindow(d);
      std::vector<long> check = read_longs(d, root, atoms_.net_supporting_wm_check);
      if (!check.empty()) {
        std::vector<long> self =
            read_longs(d, static_cast<Window>(check[0]), atoms_.net_supporting_wm_check);
        std::vector<long> supported = read_longs(d, root, atoms_.net_supported);
        wm_activates_ = !self.empty() && self[0] == check[0] &&
                        std::find(supported.begin(), supported.end(),
                                  static_cast<long>(atoms_.net_active_window)) != supported.end();
      }
    }
    return *wm_activates_;
  }

  static KeySym keysym_for_vk(std::uint32_t vk) {
    if (vk == kVkControl) return XK_Control_L;
    if (vk == kVkShift) return XK_Shift_L;
    if (vk == kVkInsert) return XK_Insert;
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    return NoSymbol;
  }

  // The first keycode that has the keysym, by column, then by keycode (as XKeysymToKeycode
  // looks). The core mapping is read once, as Xlib keeps it.
  KeyCode keycode_for_vk(Display* d, std::uint32_t vk) {
    KeySym keysym = keysym_for_vk(vk);
    if (keysym == NoSymbol) return 0;
    if (keysyms_per_keycode_ == 0) {
      int per = 0;
      XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
      KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_),
                                        max_keycode_ - min_keycode_ + 1, &per);
      if (map == nullptr || per <= 0) {
        if (map != nullptr) XFree(map);
        return 0;
      }
      keymap_.assign(map, map + static_cast<std::size_t>(per) * (max_keycode_ - min_keycode_ + 1));
      keysyms_per_keycode_ = per;
      XFree(map);
    }
    for (int column = 0; column < keysyms_per_keycode_; ++column) {
      for (int code = min_keycode_; code <= max_keycode_; ++code) {
        if (keymap_[static_cast<std::size_t>(code - min_keycode_) * keysyms_per_keycode_ +
                    column] == keysym) {
          return static_cast<KeyCode>(code);
        }
      }
    }
    return 0;
  }

  int xtest_opcode(Display* d) {
    if (!xtest_opcode_) xtest_opcode_ = x11::xtest_opcode(d);
    return *xtest_opcode_;
  }

  std::uint32_t keycode_of(Display* d, const KeyboardInput& key) {
    return (key.flags & kKeyeventfScancode) != 0 ? key.scan + kScanToKeycode
                                                 : keycode_for_vk(d, key.vk);
  }

  // Queues the records up to the first it cannot send; returns how many it queued.
  std::uint32_t fake_events(Display* d, std::span<const InputRecord> records) {
    std::uint32_t inserted = 0;
    for (const InputRecord& record : records) {
      if (!fake_event(d, record)) break;
      ++inserted;
    }
    return inserted;
  }

  bool fake_event(Display* d, const InputRecord& record) {
    if (record.type == InputType::kKeyboard) {
      const KeyboardInput& key = record.ki;
      std::uint32_t keycode = keycode_of(d, key);
      if (keycode < 8 || keycode > 255) return false;
      bool press = (key.flags & kKeyeventfKeyup) == 0;
      x11::fake_input(d, *xtest_opcode_, press ? KeyPress : KeyRelease, keycode);
      return true;
    }
    const MouseInput& mouse = record.mi;
    if (mouse.flags == kMouseeventfRightdown || mouse.flags == kMouseeventfRightup) {
      bool press = mouse.flags == kMouseeventfRightdown;
      x11::fake_input(d, *xtest_opcode_, press ? ButtonPress : ButtonRelease, 3);
      return true;
    }
    return false;
  }

  std::uint32_t last_error_ = 0;
  const bool short_run_;

  Display* clipboard_display_ = nullptr;  // apart from the windows' one, outside a short run
  ClipboardAtoms clipboard_atoms_;
  bool open_ = false;
  bool owns_ = false;  // emptied and owned since, until closed
  Window owner_ = None;
  Time owned_since_ = CurrentTime;
  std::vector<HeldFormat> pending_;
  std::vector<HeldFormat> held_;  // a short run's closed clipboard, for its holder
  std::map<GlobalHandle, std::string> blocks_;
  GlobalHandle next_block_ = 1;
  std::vector<std::string> format_names_;

  Display* window_display_ = nullptr;
  bool window_connect_failed_ = false;
  Atoms atoms_;
  Window probe_window_ = None;  // the keyboard probe's, never mapped
  std::optional<bool> wm_activates_;
  std::map<Hwnd, Hwnd> top_levels_;  // a short run's answers of get_ancestor
  std::optional<int> xtest_opcode_;
  std::vector<KeySym> keymap_;  // the core mapping, keysyms_per_keycode_ a keycode
  int keysyms_per_keycode_ = 0;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
};

}  // namespace

std::unique_ptr<PasteDesktop> make_x11_paste_desktop() {
  return std::make_unique<X11PasteDesktop>(false);
}

std::unique_ptr<PasteDesktop> make_x11_paste_desktop_for_short_run() {
  return std::make_unique<X11PasteDesktop>(true);
}

}  // namespace talvero::platform
