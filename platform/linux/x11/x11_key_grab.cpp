/*
 * Keeps a key combination from other X clients by passive grabs on the root window and throws away
 * the events those grabs bring in. A reservation stores the combination, reads the server's
 * mappings, turns the virtual keys into keycode and modifier pairs, and then asks for or releases
 * only what differs from the grabs held. A reader thread drains the same connection and repeats
 * this when the keyboard mapping changes. The stored combination and the held grabs are shared by
 * both threads under one mutex; an eventfd wakes the reader for shutdown and for events already
 * queued.
 */
#include "talvero/platform/x11_key_grab.h"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "talvero/common/thread.h"
#include "talvero/platform/unique_fd.h"
#include "talvero/platform/x11_keyboard.h"

namespace talvero::platform {
namespace {

bool is_modifier_vk(VirtualKey vk) {
  switch (vk) {
    case 0x10:  // Shift
    case 0x11:  // Control
    case 0x12:  // Alt
    case 0x5B:  // left Windows key
    case 0x5C:  // right Windows key
      return true;
    default:
      return vk >= 0xA0 && vk <= 0xA5;  // the left and right Shift, Control and Alt keys
  }
}

// The defaulted ordering makes pairs usable in a std::set, which drops duplicates and lets the
// wanted grabs be compared with the held ones.
struct Grab {
  xcb_keycode_t key;
  std::uint16_t modifiers;
  auto operator<=>(const Grab&) const = default;
};

// The server's keyboard and modifier mappings, as one reading.
class KeyboardMap {
 public:
  static Result<KeyboardMap, std::string> read(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardMap map;
    map.min_ = setup->min_keycode;
    // Both ends count: keycodes 8 to 255 make 248, which still fits the request's 8-bit count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* keys = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    xcb_get_modifier_mapping_reply_t* mods =
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    const bool ok = keys && mods;
    if (ok) {
      map.per_code_ = keys->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys);
      map.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(keys));
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int m = 0; m < 8; ++m) {
        for (int i = 0; i < mods->keycodes_per_modifier; ++i) {
          // The reply is eight rows, one for each modifier bit, of equal length; 0 fills the
          // unused places.
          const xcb_keycode_t code = codes[m * mods->keycodes_per_modifier + i];
          if (code != 0) map.modifiers_[m].push_back(code);
        }
      }
    }
    // Either reply may be null here, which free accepts; the map has its own copies by now.
    std::free(keys);
    std::free(mods);
    if (!ok) return err(std::string("the keyboard mapping could not be read"));
    return map;
  }

  // The keycode XKeysymToKeycode gives, which X11Keyboard reads: the first keycode with the
  // keysym in the first column that has it anywhere; 0 when no key has it.
  xcb_keycode_t keycode(unsigned long sym) const {
    // Columns go outside and keys inside, so an unshifted match on a late key wins over a shifted
    // one on an early key. With a lowest keycode of 8 and 7 keysyms per key, index 15 is column 1
    // of keycode 8 + 15 / 7 = 10.
    for (int column = 0; column < per_code_; ++column) {
      for (std::size_t i = column; i < syms_.size(); i += per_code_) {
        if (syms_[i] == sym) return static_cast<xcb_keycode_t>(min_ + i / per_code_);
      }
    }
    return 0;
  }

  // The modifier mask the key is bound to; 0 when none.
  std::uint16_t mask_of(xcb_keycode_t code) const {
    for (int m = 0; m < 8; ++m) {
      for (xcb_keycode_t bound : modifiers_[m]) {
        if (bound == code) return static_cast<std::uint16_t>(1u << m);
      }
    }
    return 0;
  }

 private:
  xcb_keycode_t min_ = 0;
  int per_code_ = 0;
  std::vector<xcb_keysym_t> syms_;
  std::vector<xcb_keycode_t> modifiers_[8];
};

// Every (keycode, modifiers) pair that the combination's presses come with.
Result<std::set<Grab>, std::string> plan_grabs(const KeyboardMap& map, const KeyCombination& keys) {
  // Starts with the empty mask, so a combination without modifiers still gets its plain grab.
  std::set<std::uint16_t> modifier_sets = {0};
  std::set<xcb_keycode_t> codes;
  for (const std::vector<VirtualKey>& key : keys) {
    // Each entry lists alternatives for one key; it counts as a modifier only when all of them
    // are.
    const bool modifier = !key.empty() && std::all_of(key.begin(), key.end(), is_modifier_vk);
    std::set<std::uint16_t> masks;
    std::set<xcb_keycode_t> key_codes;
    bool has_keysyms = false;
    for (VirtualKey vk : key) {
      for (unsigned long sym : x11_keysyms_for_vk(vk)) {
        has_keysyms = true;
        const xcb_keycode_t code = map.keycode(sym);
        if (code == 0) continue;
        if (modifier) {
          if (std::uint16_t mask = map.mask_of(code)) masks.insert(mask);
        } else {
          key_codes.insert(code);
        }
      }
    }
    if (!has_keysyms) continue;  // a mouse button: it stays everyone's
    // A key missing from the layout is never down: there is nothing to keep from others.
    if (!modifier && key_codes.empty()) return std::set<Grab>{};
    // A grab can only name modifiers by mask, so going on without this one would take the key with
    // too few modifiers held.
    if (modifier && masks.empty()) {
      return err(std::string("a modifier of the combination is bound to no modifier mask"));
    }
    if (!modifier) {
      codes.insert(key_codes.begin(), key_codes.end());
      continue;
    }
    // Crosses the sets so far with this key's masks: {0x04} with alternatives 0x08 and 0x80
    // becomes {0x0c, 0x84}, one for either key.
    std::set<std::uint16_t> combined;
    for (std::uint16_t held : modifier_sets) {
      for (std::uint16_t mask : masks) combined.insert(held | mask);
    }
    modifier_sets = std::move(combined);
  }
  // A grab matches the exact modifier state, lock bits included, so each lock state needs its own.
  // Without a Num Lock mask this is 0 and the set shrinks to two entries.
  const std::uint16_t num_lock = map.mask_of(map.keycode(XK_Num_Lock));
  const std::set<std::uint16_t> locks = {0, XCB_MOD_MASK_LOCK, num_lock,
                                         static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock)};
  // With Control 0x04, Super 0x40 and Num Lock 0x10, one keycode gives four grabs: 0x44, 0x46,
  // 0x54 and 0x56. A combination of modifiers or mouse buttons alone has no keycode and gives
  // none.
  std::set<Grab> grabs;
  for (xcb_keycode_t code : codes) {
    for (std::uint16_t held : modifier_sets) {
      for (std::uint16_t lock : locks)
        grabs.insert({code, static_cast<std::uint16_t>(held | lock)});
    }
  }
  return grabs;
}

}  // namespace

struct X11KeyGrab::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  UniqueFd wake;  // an eventfd: the reader looks at the queue, or ends when `stopping`
  std::atomic<bool> stopping{false};
  std::thread reader;
  std::mutex mu;  // everything below
  KeyCombination keys;
  std::set<Grab> held;

  ~Impl() {
    // No thread is there to join when opening failed early. Otherwise the flag goes up before the
    // nudge, so the woken reader sees it, and the join comes before the disconnect because the
    // reader uses the connection.
    if (reader.joinable()) {
      stopping = true;
      nudge();
      reader.join();
    }
    if (connection) xcb_disconnect(connection);
  }

  void nudge() {
    // An eventfd takes 8-byte writes and adds them up, so several nudges before a wake-up merge
    // into one.
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Brings the grabs in line with `keys` on the current mapping. Only what changed is let go or
  // taken, so a grab that stays is never let go for a moment (the server tells of mapping
  // changes that move no key as well).
  Status<std::string> grab_locked() {
    // The caller holds `mu`, since this reads `keys` and changes `held`.
    auto map = KeyboardMap::read(connection);
    Result<std::set<Grab>, std::string> planned =
        map ? plan_grabs(*map, keys) : Result<std::set<Grab>, std::string>(err(map.error()));
    // When reading or planning fails the wanted set is empty: the old grabs are let go first and
    // the error is returned at the end.
    const std::set<Grab> wanted = planned ? *planned : std::set<Grab>{};
    for (auto g = held.begin(); g != held.end();) {
      if (wanted.count(*g)) {
        ++g;
        continue;
      }
      xcb_ungrab_key(connection, g->key, root, g->modifiers);
      g = held.erase(g);
    }
    std::vector<std::pair<Grab, xcb_void_cookie_t>> asked;
    for (const Grab& g : wanted) {
      if (held.count(g)) continue;
      // The checked form keeps a refusal with its cookie instead of among the reader's events. All
      // requests go out before the first check waits, so they share the wait. Asynchronous modes
      // keep the keyboard from freezing while a grab is active.
      asked.emplace_back(g, xcb_grab_key_checked(connection, 0, root, g.modifiers, g.key,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    xcb_flush(connection);
    std::size_t refused = 0;
    std::optional<Grab> first_refused;
    for (const auto& [g, cookie] : asked) {
      if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
        if (!first_refused) first_refused = g;
        ++refused;
        std::free(error);
      } else {
        // Only granted grabs are recorded, so refused ones are asked for again next time.
        held.insert(g);
      }
    }
    nudge();  // the checks may have queued events that the reader has not seen
    if (xcb_connection_has_error(connection)) return err(std::string("the X connection failed"));
    if (!planned) return err(planned.error());
    if (refused == 0) return Unit{};
    return err("another program holds " + std::to_string(refused) + " of " +
               std::to_string(wanted.size()) + " grabs (keycode " +
               std::to_string(first_refused->key) + " with modifiers 0x" +
               hex(first_refused->modifiers) + " first)");
  }

  static std::string hex(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
  }

  // Drops what the grabs deliver; a keyboard mapping change moves keys to other keycodes, so
  // they are grabbed again.
  void read_events() {
    const pollfd watched[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0},
                               {wake.get(), POLLIN, 0}};
    while (!stopping) {
      // Copied afresh so that `revents` is 0 when a signal interrupts poll.
      pollfd ready[2] = {watched[0], watched[1]};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents & POLLIN) {
        // Reading sets the counter back to 0; otherwise poll would return at once forever.
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      // Notices drained together lead to a single new reading of the mapping.
      bool remap = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        // The top bit marks events sent by clients and is masked off to get the type.
        if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
            reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request != XCB_MAPPING_POINTER) {
          remap = true;
        }
        std::free(event);
      }
      // A broken connection can leave its descriptor readable, which would make this loop spin.
      if (xcb_connection_has_error(connection)) return;
      if (!remap) continue;
      std::lock_guard lock(mu);
      if (keys.empty()) continue;
      // No caller waits for this result, so it goes to stderr; the grabs that succeeded stay.
      if (auto grabbed = grab_locked(); !grabbed) {
        std::fprintf(stderr, "[hotkey] keys not reserved after a keyboard mapping change: %s\n",
                     grabbed.error().c_str());
      }
    }
  }
};

Result<std::unique_ptr<X11KeyGrab>, std::string> X11KeyGrab::open(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  int screen = 0;
  impl->connection = xcb_connect(display_name, &screen);
  // xcb_connect returns an error object rather than null; the Impl destructor disconnects that
  // too.
  if (xcb_connection_has_error(impl->connection)) {
    const char* name = display_name ? display_name : std::getenv("DISPLAY");
    return err(std::string("cannot open X display \"") + (name ? name : "") + "\"");
  }
  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
  // Stops at the last screen if the number is too high.
  for (int i = 0; i < screen && roots.rem > 1; ++i) xcb_screen_next(&roots);
  impl->root = roots.data->root;
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return err(std::string("eventfd failed"));
  // The Impl stays at its heap address when the unique_ptr moves, so the thread may keep this
  // pointer. It starts last because it uses the connection and the eventfd at once.
  Impl* raw = impl.get();
  auto reader = spawn_named_thread("talvero-hotkey-grab", [raw] { raw->read_events(); });
  if (!reader) return err(std::move(reader).error());
  impl->reader = std::move(reader).value();
  return std::unique_ptr<X11KeyGrab>(new X11KeyGrab(std::move(impl)));
}

X11KeyGrab::X11KeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11KeyGrab::~X11KeyGrab() = default;

Status<std::string> X11KeyGrab::reserve(const KeyCombination& keys) {
  std::lock_guard lock(impl_->mu);
  // Stored before grabbing, so even after a failure the reader tries this combination again on the
  // next mapping change.
  impl_->keys = keys;
  return impl_->grab_locked();
}

}  // namespace talvero::platform
