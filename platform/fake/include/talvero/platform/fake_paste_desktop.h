// FakePasteDesktop: an in-memory PasteDesktop for tests, with a window tree, a cursor, windows
// at points, window processes, a clipboard, a log of every call and injectable faults: the
// clipboard or the keyboard held by another program for N attempts, any call failing with a chosen
// code (every time or only its nth time), set-foreground refused or ignored, a SendInput that
// inserts fewer records than given, paste keys that go elsewhere, and a foreground announced
// apart from the focus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvero/platform/paste_desktop.h"

namespace talvero::platform {

class FakePasteDesktop : public PasteDesktop {
 public:
  // The calls by their Windows names, as they appear in `calls()` and in fault settings.
  enum class Call {
    kOpenClipboard,
    kEmptyClipboard,
    kSetClipboardData,
    kRegisterClipboardFormat,
    kCloseClipboard,
    kGlobalAlloc,
    kGlobalLock,
    kGlobalUnlock,
    kGetAncestor,
    kIsWindow,
    kGetForegroundWindow,
    kGetFocusWindow,
    kIsIconic,
    kShowWindow,
    kSetForegroundWindow,
    kMapVirtualKey,
    kSendInput,
    kGetCursorPos,
    kWindowFromPoint,
    kGetWindowThreadProcessId,
    kGetClassName,
    kKeyboardHeldElsewhere,
    kKeyboardHeldBy,
  };
  static const char* call_name(Call call);

  struct ClipboardEntry {
    ClipboardFormat format = 0;
    std::vector<std::uint8_t> bytes;
  };

  // Desktop setup.
  void add_window(Hwnd window, Hwnd parent = 0, bool iconic = false);  // parent 0: top-level
  // The window in front, which holds the focus as well and is announced as the foreground.
  void set_foreground(Hwnd window) {
    foreground_ = window;
    announced_.reset();
  }
  // What get_foreground_window tells from now on (a stale or forged announcement), while the
  // focus stays where it is.
  void announce_foreground(Hwnd window) { announced_ = window; }
  void set_scan_code(std::uint32_t vk, std::uint32_t scan) { scan_codes_[vk] = scan; }
  void set_cursor(Point point) { cursor_ = point; }
  // window_from_point gives this window at exactly this point (0 at every other point).
  void set_window_at(Point point, Hwnd window) { windows_at_[{point.x, point.y}] = window; }
  // The process of a known window (0 until set); its thread id is the window's own number.
  void set_process_id(Hwnd window, std::uint32_t process_id) { process_ids_[window] = process_id; }
  // The class name of a known window ("" until set).
  void set_class_name(Hwnd window, std::string name) { class_names_[window] = std::move(name); }

  // Faults.
  void hold_clipboard_elsewhere(int attempts, std::uint32_t code = kErrorAccessDenied);
  // occurrence 0 fails every call, n only the nth call (1-based).
  void fail_call(Call call, std::uint32_t code, int occurrence = 0);
  void refuse_set_foreground(std::uint32_t code);  // returns false, foreground unchanged
  void ignore_set_foreground();                    // returns true, foreground unchanged
  void short_send_input(std::uint32_t inserted, std::uint32_t code);
  // Where send_input_to says the keys went from now on; until set, to the target when its
  // top-level window is in front, else nowhere.
  void deliver_keys(KeyDelivery delivery) { delivery_ = delivery; }
  // What input_stays_after_focus_change tells (true until set).
  void set_input_stays(bool stays) { input_stays_ = stays; }
  // Another client holds the keyboard for the next `probes` probes (-1: for good); with a
  // `holder`, the program of that window holds it.
  void hold_keyboard_elsewhere(int probes, Hwnd holder = 0) {
    keyboard_held_probes_ = probes;
    keyboard_holder_ = holder;
  }
  // Runs before every call, after it is logged.
  std::function<void(Call)> on_call;

  // Observations.
  std::vector<std::string> calls() const;
  bool clipboard_open() const { return open_; }
  const std::vector<ClipboardEntry>& clipboard() const { return clipboard_; }
  const ClipboardEntry* clipboard_entry(ClipboardFormat format) const;
  std::string format_name(ClipboardFormat format) const;
  Hwnd foreground() const { return foreground_; }
  bool iconic(Hwnd window) const;
  const std::vector<InputRecord>& sent_inputs() const { return sent_; }

  bool open_clipboard() override;
  bool empty_clipboard() override;
  bool set_clipboard_data(ClipboardFormat format, GlobalHandle block) override;
  ClipboardFormat register_clipboard_format(std::string_view name) override;
  bool close_clipboard() override;
  GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) override;
  void* global_lock(GlobalHandle block) override;
  bool global_unlock(GlobalHandle block) override;
  Hwnd get_ancestor(Hwnd window, std::uint32_t flags) override;
  bool is_window(Hwnd window) override;
  Hwnd get_foreground_window() override;
  Hwnd get_focus_window() override;
  bool is_iconic(Hwnd window) override;
  bool show_window(Hwnd window, int command) override;
  bool set_foreground_window(Hwnd window) override;
  std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override;
  std::uint32_t send_input(std::span<const InputRecord> records, int record_size) override;
  // Logged as SendInput.
  std::uint32_t send_input_to(Hwnd window, std::span<const InputRecord> records, int record_size,
                              KeyDelivery* delivery) override;
  bool get_cursor_pos(Point* point) override;
  Hwnd window_from_point(Point point) override;
  std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id) override;
  std::string get_class_name(Hwnd window) override;
  bool input_stays_after_focus_change() override { return input_stays_; }
  bool keyboard_held_elsewhere() override;
  bool keyboard_held_by(Hwnd window) override;
  std::uint32_t get_last_error() override { return last_error_; }

 private:
  struct Window {
    Hwnd parent = 0;
    bool iconic = false;
  };
  struct Fault {
    std::uint32_t code = 0;
    int occurrence = 0;
  };
  enum class ForegroundMode { kAccept, kRefuse, kIgnore };

  // Logs the call and tells whether an injected fault makes it fail (setting the code).
  bool enter(Call call);
  // Sets the last-error code; returns false for the failing call to pass on.
  bool fail(std::uint32_t code);

  std::vector<Call> log_;
  std::map<Call, int> counts_;
  std::multimap<Call, Fault> faults_;
  std::uint32_t last_error_ = 0;

  int busy_attempts_ = 0;
  std::uint32_t busy_code_ = 0;
  bool open_ = false;
  std::vector<ClipboardEntry> clipboard_;
  std::vector<std::string> format_names_;  // registered formats from 0xC000 on
  std::map<GlobalHandle, std::vector<std::uint8_t>> blocks_;
  GlobalHandle next_block_ = 1;

  std::map<Hwnd, Window> windows_;
  Hwnd foreground_ = 0;
  std::optional<Hwnd> announced_;
  std::optional<KeyDelivery> delivery_;
  bool input_stays_ = true;
  ForegroundMode foreground_mode_ = ForegroundMode::kAccept;
  std::uint32_t foreground_code_ = 0;
  std::map<std::uint32_t, std::uint32_t> scan_codes_ = {{kVkControl, 0x1D}, {kVkV, 0x2F}};
  bool short_input_ = false;
  int keyboard_held_probes_ = 0;
  Hwnd keyboard_holder_ = 0;
  std::uint32_t short_inserted_ = 0;
  std::uint32_t short_code_ = 0;
  std::vector<InputRecord> sent_;
  Point cursor_;
  std::map<std::pair<std::int32_t, std::int32_t>, Hwnd> windows_at_;
  std::map<Hwnd, std::uint32_t> process_ids_;
  std::map<Hwnd, std::string> class_names_;
};

}  // namespace talvero::platform
