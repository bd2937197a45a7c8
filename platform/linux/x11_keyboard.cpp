#include "talvero/platform/x11_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// A connection of its own that only asks for the key map: the request is written and its reply
// read straight from the socket, two system calls a reading where Xlib makes six (its flush
// waits for the socket to take the request, its reply waits poll before reading and it looks
// for events twice after). Nothing else is ever sent on it; what the server sends unasked
// (MappingNotify goes to every client, errors) is skipped.
class KeymapConnection {
 public:
  static std::unique_ptr<KeymapConnection> open(const char* display_name) {
    xcb_connection_t* connection = xcb_connect(display_name, nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    // xcb made the socket non-blocking for its own loop; this one blocks in read instead.
    const int fd = xcb_get_file_descriptor(connection);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return std::unique_ptr<KeymapConnection>(new KeymapConnection(connection, fd));
  }
  ~KeymapConnection() { xcb_disconnect(connection_); }
  KeymapConnection(const KeymapConnection&) = delete;
  KeymapConnection& operator=(const KeymapConnection&) = delete;

  // The 32 bytes of the key map (a bit per key code); false once the connection has failed.
  bool query(char keys[32]) {
    static constexpr std::uint8_t kQueryKeymap[4] = {44, 0, 1, 0};  // opcode, unused, length 1
    if (!write_all(fd_, kQueryKeymap, sizeof kQueryKeymap)) return false;
    for (;;) {
      if (pending_.size() >= 32) {
        const std::uint8_t type = pending_[0];
        std::uint32_t words = 0;
        if (type == 1 || (type & 0x7f) == 35) std::memcpy(&words, &pending_[4], sizeof words);
        const std::size_t size = 32 + std::size_t{words} * 4;
        if (pending_.size() >= size) {
          const bool reply = type == 1 && size >= 40;
          if (reply) std::memcpy(keys, &pending_[8], 32);
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
          if (reply) return true;
          if (type == 0) return false;  // an error for the request
          continue;                     // an event: not asked for, skipped
        }
      }
      std::uint8_t buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.insert(pending_.end(), buffer, buffer + n);
    }
  }

 private:
  KeymapConnection(xcb_connection_t* connection, int fd) : connection_(connection), fd_(fd) {}

  xcb_connection_t* connection_;
  int fd_;
  std::vector<std::uint8_t> pending_;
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
  std::unique_ptr<KeymapConnection> keymap_connection;  // none: Xlib reads the key map
  bool has_xi2 = false;
  int pointer_device = 0;
  std::mutex mu;  // one request at a time on the connection
  std::map<VirtualKey, std::vector<KeyCode>> keycodes;
  // Half the hotkey poll's 20 ms tick: the keys of one tick come from one reading even when
  // the thread is preempted between them, and every tick still reads afresh.
  static constexpr std::chrono::milliseconds kKeymapReuse{10};
  char keys[32] = {};
  bool keymap_read = false;
  std::chrono::steady_clock::time_point keymap_at;
  std::uint32_t button_bits = 0;
  bool buttons_read = false;
  std::chrono::steady_clock::time_point buttons_at;

  const std::vector<KeyCode>& keycodes_for(VirtualKey vk) {
    auto it = keycodes.find(vk);
    if (it != keycodes.end()) return it->second;
    std::vector<KeyCode> codes;
    for (unsigned long sym : x11_keysyms_for_vk(vk)) {
      KeyCode code = XKeysymToKeycode(display, sym);
      if (code != 0) codes.push_back(code);
    }
    return keycodes.emplace(vk, std::move(codes)).first->second;
  }

  // One XQueryKeymap answers every key asked within kKeymapReuse of it, so a poll tick that
  // asks several keys (of the record and the correction combination) costs one round trip.
  const char* keymap() {
    const auto now = std::chrono::steady_clock::now();
    if (!keymap_read || now - keymap_at > kKeymapReuse) {
      // A failed connection gives way to Xlib, which handles a lost server as everywhere else.
      if (!keymap_connection || !keymap_connection->query(keys)) {
        keymap_connection.reset();
        XQueryKeymap(display, keys);
      }
      keymap_at = now;
      keymap_read = true;
    }
    return keys;
  }

  bool key_down(VirtualKey vk) {
    const std::vector<KeyCode>& codes = keycodes_for(vk);
    if (codes.empty()) return false;
    const char* keys = keymap();
    for (KeyCode code : codes) {
      if (keys[code / 8] & (1 << (code % 8))) return true;
    }
    return false;
  }

  // The pointer's buttons as bits (bit n: button n), reused like the keymap.
  std::uint32_t buttons() {
    const auto now = std::chrono::steady_clock::now();
    if (buttons_read && now - buttons_at <= kKeymapReuse) return button_bits;
    button_bits = query_buttons();
    buttons_at = now;
    buttons_read = true;
    return button_bits;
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
  impl->keymap_connection = KeymapConnection::open(display_name);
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

}  // namespace talvero::platform
