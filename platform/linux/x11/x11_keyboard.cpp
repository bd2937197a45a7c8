#include "talvero/platform/x11_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "talvero/platform/fd_write.h"

namespace talvero::platform {
namespace {

struct VkRow {
  VirtualKey vk;
  std::vector<unsigned long> keysyms;
};

// Keys by virtual-key code. The OEM rows follow the US layout's meaning of those codes, except
// that plus, comma, minus and period name their character on every layout, as on Windows.
const std::vector<VkRow>& named_rows() {
  static const std::vector<VkRow> rows = {
      {0x08, {XK_BackSpace}},
      {0x09, {XK_Tab}},
      {0x0D, {XK_Return, XK_KP_Enter}},
      {0x10, {XK_Shift_L, XK_Shift_R}},
      {0x11, {XK_Control_L, XK_Control_R}},
      {0x12, {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift}},
      {0x13, {XK_Pause}},
      {0x14, {XK_Caps_Lock}},
      {0x1B, {XK_Escape}},
      {0x20, {XK_space}},
      {0x21, {XK_Prior}},
      {0x22, {XK_Next}},
      {0x23, {XK_End}},
      {0x24, {XK_Home}},
      {0x25, {XK_Left}},
      {0x26, {XK_Up}},
      {0x27, {XK_Right}},
      {0x28, {XK_Down}},
      {0x2C, {XK_Print}},
      {0x2D, {XK_Insert}},
      {0x2E, {XK_Delete}},
      {0x5B, {XK_Super_L}},
      {0x5C, {XK_Super_R}},
      {0x6A, {XK_KP_Multiply}},
      {0x6B, {XK_KP_Add}},
      {0x6C, {XK_KP_Separator}},
      {0x6D, {XK_KP_Subtract}},
      {0x6E, {XK_KP_Decimal}},
      {0x6F, {XK_KP_Divide}},
      {0x90, {XK_Num_Lock}},
      {0x91, {XK_Scroll_Lock}},
      {0xA0, {XK_Shift_L}},
      {0xA1, {XK_Shift_R}},
      {0xA2, {XK_Control_L}},
      {0xA3, {XK_Control_R}},
      {0xA4, {XK_Alt_L}},
      {0xA5, {XK_Alt_R, XK_ISO_Level3_Shift}},
      {0xBA, {XK_semicolon}},
      {0xBB, {XK_plus}},
      {0xBC, {XK_comma}},
      {0xBD, {XK_minus}},
      {0xBE, {XK_period}},
      {0xBF, {XK_slash}},
      {0xC0, {XK_grave}},
      {0xDB, {XK_bracketleft}},
      {0xDC, {XK_backslash}},
      {0xDD, {XK_bracketright}},
      {0xDE, {XK_apostrophe}},
  };
  return rows;
}

// Wire packets this connection writes and reads (the X protocol and its XInput 2 extension).
constexpr std::uint8_t kXError = 0, kXReply = 1;
constexpr std::uint8_t kXIQueryVersion = 47, kXISelectEvents = 46;

struct XIQueryVersionRequest {
  std::uint8_t opcode, minor_opcode;
  std::uint16_t length;
  std::uint16_t major_version, minor_version;
};

struct XISelectEventsRequest {
  std::uint8_t opcode, minor_opcode;
  std::uint16_t length;
  std::uint32_t window;
  std::uint16_t mask_count, pad;
  std::uint16_t device, mask_words;
  std::uint8_t mask[4];
};
static_assert(sizeof(XIQueryVersionRequest) == 8 && sizeof(XISelectEventsRequest) == 20);

// What the server sent unasked since a reader last looked, by what it may have changed.
struct Unasked {
  std::uint64_t events = 0;  // every one counted
  bool keys = false;         // a raw key event, a mapping change or anything not known
  bool buttons = false;      // a raw button event or anything not known
  bool mapping = false;      // the keyboard mapping changed
};

// A connection of its own for the key map and for XInput 2 raw key and button events on the
// root window, which the server copies to every client that selects them (nothing is grabbed
// or intercepted). Requests are written and replies read straight from the socket: a reading
// is two system calls where Xlib makes six (its flush waits for the socket to take the
// request, its reply waits poll before reading and it looks for events twice after). What the
// server sends unasked (the raw events, MappingNotify, which goes to every client) is counted
// in `unasked()`; errors end the request that caused them.
class KeymapConnection {
 public:
  static std::unique_ptr<KeymapConnection> open(const char* display_name) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display_name, &screen);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && roots.rem > 1; ++i) xcb_screen_next(&roots);
    const xcb_window_t root = roots.data->root;
    // The extension's opcode through xcb, before its socket is taken over.
    std::uint8_t xi_opcode = 0;
    static constexpr char kXInput[] = "XInputExtension";
    xcb_query_extension_reply_t* ext = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, sizeof kXInput - 1, kXInput), nullptr);
    if (ext && ext->present) xi_opcode = ext->major_opcode;
    std::free(ext);
    // xcb made the socket non-blocking for its own loop; this one blocks in read instead.
    const int fd = xcb_get_file_descriptor(connection);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return std::unique_ptr<KeymapConnection>(new KeymapConnection(connection, fd, root, xi_opcode));
  }
  ~KeymapConnection() { xcb_disconnect(connection_); }
  KeymapConnection(const KeymapConnection&) = delete;
  KeymapConnection& operator=(const KeymapConnection&) = delete;

  int fd() const { return fd_; }
  Unasked& unasked() { return unasked_; }

  // Selects the raw key and button events of every master device on the root window. They
  // reach clients of XInput 2.1 and later even while another client grabs the device, so
  // that version is required. Empty on success, else why not.
  std::string watch() {
    if (xi_opcode_ == 0) return "no XInput extension";
    const XIQueryVersionRequest version{xi_opcode_, kXIQueryVersion, 2, 2, 2};
    std::vector<std::uint8_t> reply;
    if (!round_trip(&version, sizeof version, &reply)) return "XIQueryVersion failed";
    std::uint16_t major = 0, minor = 0;
    std::memcpy(&major, &reply[8], 2);
    std::memcpy(&minor, &reply[10], 2);
    if (major < 2 || (major == 2 && minor < 1)) {
      return "XInput " + std::to_string(major) + "." + std::to_string(minor) + " (2.1 needed)";
    }
    XISelectEventsRequest select{
        xi_opcode_, kXISelectEvents, sizeof select / 4, root_, 1, 0, XIAllMasterDevices, 1, {}};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) {
      XISetMask(select.mask, type);
    }
    if (!write_all(fd_, &select, sizeof select)) return "the connection failed";
    // The next reading confirms it: an error for the selection comes before that reply.
    char keys[32];
    if (!query(keys)) return "XISelectEvents failed";
    return {};
  }

  // The 32 bytes of the key map (a bit per key code); false once the connection has failed.
  // What arrives unasked after the request was written counts as new, even before the reply.
  bool query(char keys[32]) {
    static constexpr std::uint8_t kQueryKeymap[4] = {44, 0, 1, 0};  // opcode, unused, length 1
    std::vector<std::uint8_t> reply;
    if (!round_trip(kQueryKeymap, sizeof kQueryKeymap, &reply) || reply.size() < 40) return false;
    std::memcpy(keys, &reply[8], 32);
    return true;
  }

  // Takes in what has arrived, without waiting; false once the connection has failed.
  bool drain() {
    for (;;) {
      std::uint8_t buffer[1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      pending_.insert(pending_.end(), buffer, buffer + n);
      while (take_packet(nullptr) != Packet::kIncomplete) {
      }
    }
  }

 private:
  enum class Packet { kIncomplete, kUnasked, kReply, kError };

  KeymapConnection(xcb_connection_t* connection, int fd, xcb_window_t root, std::uint8_t xi_opcode)
      : connection_(connection), fd_(fd), root_(root), xi_opcode_(xi_opcode) {}

  bool round_trip(const void* request, std::size_t size, std::vector<std::uint8_t>* reply) {
    if (!write_all(fd_, request, size)) return false;
    for (;;) {
      switch (take_packet(reply)) {
        case Packet::kReply:
          // Events right behind the reply are counted now, not at the next drain.
          while (take_packet(nullptr) != Packet::kIncomplete) {
          }
          return true;
        case Packet::kError:
          return false;
        case Packet::kUnasked:
          continue;
        case Packet::kIncomplete:
          break;
      }
      std::uint8_t buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.insert(pending_.end(), buffer, buffer + n);
    }
  }

  // Takes the first whole packet off `pending_`: a reply goes to `reply` (dropped when null),
  // an event is counted.
  Packet take_packet(std::vector<std::uint8_t>* reply) {
    if (pending_.size() < 32) return Packet::kIncomplete;
    const std::uint8_t type = pending_[0] & 0x7f;
    std::uint32_t words = 0;
    if (type == kXReply || type == GenericEvent) std::memcpy(&words, &pending_[4], sizeof words);
    const std::size_t size = 32 + std::size_t{words} * 4;
    if (pending_.size() < size) return Packet::kIncomplete;
    Packet packet = Packet::kUnasked;
    if (type == kXReply) {
      packet = Packet::kReply;
      if (reply) reply->assign(pending_.begin(), pending_.begin() + size);
    } else if (type == kXError) {
      packet = Packet::kError;
    } else {
      count_event(type);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
    return packet;
  }

  void count_event(std::uint8_t type) {
    ++unasked_.events;
    std::uint16_t evtype = 0;
    if (type == GenericEvent && pending_[1] == xi_opcode_) std::memcpy(&evtype, &pending_[8], 2);
    if (evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease) {
      unasked_.keys = true;
    } else if (evtype == XI_RawButtonPress || evtype == XI_RawButtonRelease) {
      unasked_.buttons = true;
    } else if (type == MappingNotify && pending_[4] == MappingPointer) {
      unasked_.buttons = true;
    } else if (type == MappingNotify) {
      unasked_.keys = true;
      unasked_.mapping = true;
    } else {
      unasked_.keys = unasked_.buttons = true;
    }
  }

  xcb_connection_t* connection_;
  int fd_;
  xcb_window_t root_;
  std::uint8_t xi_opcode_;
  std::vector<std::uint8_t> pending_;
  Unasked unasked_;
};

}  // namespace

std::vector<unsigned long> x11_keysyms_for_vk(VirtualKey vk) {
  if (vk >= 0x30 && vk <= 0x39) return {XK_0 + (vk - 0x30)};
  if (vk >= 0x41 && vk <= 0x5A) return {XK_a + (vk - 0x41)};
  if (vk >= 0x60 && vk <= 0x69) return {XK_KP_0 + (vk - 0x60)};
  if (vk >= 0x70 && vk <= 0x87) return {XK_F1 + (vk - 0x70)};
  for (const VkRow& row : named_rows()) {
    if (row.vk == vk) return row.keysyms;
  }
  return {};
}

unsigned x11_button_for_vk(VirtualKey vk) {
  switch (vk) {
    case 0x01:
      return 1;
    case 0x02:
      return 3;
    case 0x04:
      return 2;
    case 0x05:
      return 8;
    case 0x06:
      return 9;
    default:
      return 0;
  }
}

struct X11Keyboard::Impl {
  Display* display = nullptr;
  std::unique_ptr<KeymapConnection> connection;  // none or failed: Xlib reads the key map
  bool connection_ok = false;
  // The connection gets raw key and button events: a reading holds until one arrives. The
  // selection is made by the first wait, so that events pile up only where a waiter takes
  // them in (a keyboard only read, as by a hotkey capture without a listener, never selects).
  bool watch_tried = false;
  bool watching = false;
  bool fallback_logged = false;
  bool has_xi2 = false;
  int pointer_device = 0;
  std::mutex mu;  // one request at a time on each connection; everything below
  std::map<VirtualKey, std::vector<KeyCode>> keycodes;
  // Half the hotkey poll's 20 ms tick: the keys of one tick come from one reading even when
  // the thread is preempted between them. Unwatched, every tick reads afresh; watched, the
  // socket is looked at again (without waiting) once a reading is older than this.
  static constexpr std::chrono::milliseconds kKeymapReuse{10};
  char keys[32] = {};
  bool keymap_read = false;
  std::chrono::steady_clock::time_point keymap_at;
  std::uint32_t button_bits = 0;
  bool buttons_read = false;
  std::chrono::steady_clock::time_point buttons_at;
  std::chrono::steady_clock::time_point socket_read_at;  // watched: when it was last emptied
  std::uint64_t events_waited = 0;  // unasked events already reported by wait_for_activity

  void fall_back(std::string_view why) {
    watching = false;
    if (fallback_logged) return;
    fallback_logged = true;
    std::fprintf(stderr, "[hotkey] key events unavailable (%.*s); reading the keys every tick\n",
                 static_cast<int>(why.size()), why.data());
  }

  void connection_failed() {
    connection_ok = false;
    fall_back("the X connection failed");
  }

  // Watched: takes in the events that arrived since the socket was last read, unless that was
  // within kKeymapReuse (a tick right after a quiet wait reads nothing).
  void catch_up(std::chrono::steady_clock::time_point now) {
    if (!watching || now - socket_read_at <= kKeymapReuse) return;
    if (!connection->drain()) return connection_failed();
    socket_read_at = now;
  }

  // Whether a reading taken at `at` (none: `read` false) still holds, given `changed`: the
  // connection saw an event that may have changed it since.
  bool still_holds(bool read, std::chrono::steady_clock::time_point at, bool changed,
                   std::chrono::steady_clock::time_point now) {
    if (!read) return false;
    if (watching) return !changed;
    return now - at <= kKeymapReuse;
  }

  const std::vector<KeyCode>& keycodes_for(VirtualKey vk) {
    if (connection_ok && connection->unasked().mapping) {
      connection->unasked().mapping = false;
      refresh_mapping();
    }
    auto it = keycodes.find(vk);
    if (it != keycodes.end()) return it->second;
    std::vector<KeyCode> codes;
    for (unsigned long sym : x11_keysyms_for_vk(vk)) {
      KeyCode code = XKeysymToKeycode(display, sym);
      if (code != 0) codes.push_back(code);
    }
    return keycodes.emplace(vk, std::move(codes)).first->second;
  }

  // After another client changed the keyboard mapping: the keysyms are looked up anew.
  void refresh_mapping() {
    keycodes.clear();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    XMappingEvent changed{};
    changed.type = MappingNotify;
    changed.display = display;
    changed.request = MappingKeyboard;
    changed.first_keycode = min_code;
    changed.count = max_code - min_code + 1;
    XRefreshKeyboardMapping(&changed);
  }

  // One reading answers every key asked while it holds, so a poll tick that asks several keys
  // (of the record and the correction combination) costs at most one round trip.
  const char* keymap() {
    const auto now = std::chrono::steady_clock::now();
    catch_up(now);
    Unasked* unasked = connection_ok ? &connection->unasked() : nullptr;
    if (!still_holds(keymap_read, keymap_at, unasked && unasked->keys, now)) {
      if (unasked) unasked->keys = false;
      // A failed connection gives way to Xlib, which handles a lost server as everywhere else.
      if (!connection_ok || !connection->query(keys)) {
        if (connection_ok) connection_failed();
        XQueryKeymap(display, keys);
      }
      if (watching) socket_read_at = now;
      keymap_at = now;
      keymap_read = true;
    }
    return keys;
  }

  bool key_down(VirtualKey vk) {
    catch_up(std::chrono::steady_clock::now());  // a mapping change first, then the keys
    const std::vector<KeyCode>& codes = keycodes_for(vk);
    if (codes.empty()) return false;
    const char* keys = keymap();
    for (KeyCode code : codes) {
      if (keys[code / 8] & (1 << (code % 8))) return true;
    }
    return false;
  }

  // The pointer's buttons as bits (bit n: button n), reused like the key map. They are read on
  // the Xlib connection after the event connection was caught up, so an event that arrives
  // later makes the next reading ask again.
  std::uint32_t buttons() {
    const auto now = std::chrono::steady_clock::now();
    catch_up(now);
    Unasked* unasked = connection_ok ? &connection->unasked() : nullptr;
    if (still_holds(buttons_read, buttons_at, unasked && unasked->buttons, now)) {
      return button_bits;
    }
    if (unasked) unasked->buttons = false;
    button_bits = query_buttons();
    buttons_at = now;
    buttons_read = true;
    return button_bits;
  }

  void start_watching() {
    watch_tried = true;
    if (!connection_ok) return fall_back("no X connection of its own");
    if (std::string why = connection->watch(); !why.empty()) return fall_back(why);
    watching = true;
    // Keys and buttons held since before the selection come with the next readings.
    connection->unasked().keys = connection->unasked().buttons = true;
    socket_read_at = std::chrono::steady_clock::now();
  }

  // A quiet wait is one clock reading and one ppoll: the socket stayed empty until the
  // deadline, so that is when it was last looked at.
  KeyWait wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout) {
    if (!watch_tried) start_watching();
    auto now = std::chrono::steady_clock::now();
    const auto deadline = now + timeout;
    for (;;) {
      if (!watching) return KeyWait::kUnwatched;
      if (connection->unasked().events != events_waited) {
        events_waited = connection->unasked().events;
        return KeyWait::kActivity;
      }
      if (now >= deadline) return KeyWait::kQuiet;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
      pollfd readable{connection->fd(), POLLIN, 0};
      // Unlocked: another thread may read keys meanwhile (it then takes in what arrives).
      lock.unlock();
      const int ready = ::ppoll(&readable, 1, &limit, nullptr);
      const int poll_errno = errno;
      lock.lock();
      if (!watching) return KeyWait::kUnwatched;
      if (ready == 0) {
        now = socket_read_at = deadline;
        continue;
      }
      if (ready < 0 && poll_errno != EINTR) {
        connection_failed();
        return KeyWait::kUnwatched;
      }
      if (ready > 0 && !connection->drain()) {
        connection_failed();
        return KeyWait::kUnwatched;
      }
      now = socket_read_at = std::chrono::steady_clock::now();
    }
  }

  std::uint32_t query_buttons() {
    Window root = DefaultRootWindow(display), child = 0;
    std::uint32_t bits = 0;
    if (has_xi2) {
      double rx, ry, wx, wy;
      XIButtonState state{};
      XIModifierState mods{};
      XIGroupState group{};
      if (!XIQueryPointer(display, pointer_device, root, &root, &child, &rx, &ry, &wx, &wy, &state,
                          &mods, &group)) {
        return 0;
      }
      for (int b = 1; b < 32 && b < state.mask_len * 8; ++b) {
        if (XIMaskIsSet(state.mask, b)) bits |= 1u << b;
      }
      XFree(state.mask);
      return bits;
    }
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(display, root, &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    for (unsigned b = 1; b <= 5; ++b) {
      if (mask & (Button1Mask << (b - 1))) bits |= 1u << b;
    }
    return bits;
  }

  bool button_down(unsigned button) { return buttons() & (1u << button); }
};

Result<std::unique_ptr<X11Keyboard>, std::string> X11Keyboard::open(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) {
    const char* name = display_name ? display_name : XDisplayName(nullptr);
    return err(std::string("cannot open X display \"") + (name ? name : "") + "\"");
  }
  impl->connection = KeymapConnection::open(display_name);
  impl->connection_ok = impl->connection != nullptr;
  // The master pointer carries every button of every mouse, the back and forward ones too.
  int opcode, event, error, major = 2, minor = 0;
  if (XQueryExtension(impl->display, "XInputExtension", &opcode, &event, &error) &&
      XIQueryVersion(impl->display, &major, &minor) == Success) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(impl->display, XIAllMasterDevices, &count);
    for (int i = 0; i < count && !impl->has_xi2; ++i) {
      if (devices[i].use == XIMasterPointer) {
        impl->pointer_device = devices[i].deviceid;
        impl->has_xi2 = true;
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
  }
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Keyboard::~X11Keyboard() { XCloseDisplay(impl_->display); }

bool X11Keyboard::is_vk_down(VirtualKey vk) {
  std::lock_guard lock(impl_->mu);
  if (unsigned button = x11_button_for_vk(vk)) return impl_->button_down(button);
  return impl_->key_down(vk);
}

KeyWait X11Keyboard::wait_for_activity(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->wait(lock, timeout);
}

}  // namespace talvero::platform
