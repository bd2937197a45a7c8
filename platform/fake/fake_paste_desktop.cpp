/*
 * Simulates in memory the Windows clipboard, window and input calls that a paste makes, and keeps
 * the results for a test to inspect. Each simulated call passes through enter(), which logs it,
 * runs the test's hook and applies scripted faults, before it looks at its own state. Failures
 * with a code leave it in last_error_. Clipboard text travels from global_alloc() through
 * global_lock() to set_clipboard_data(), which needs the clipboard open. No locking is done here.
 */
#include "talvero/platform/fake_paste_desktop.h"

#include <algorithm>

namespace talvero::platform {

namespace {
// Windows gives registered formats ids from 0xC000 up. Here the id is this base plus the position
// in format_names_, so the third name registered gets 0xC002.
constexpr ClipboardFormat kFirstRegisteredFormat = 0xC000;
}

const char* FakePasteDesktop::call_name(Call call) {
  switch (call) {
    case Call::kOpenClipboard:
      return "OpenClipboard";
    case Call::kEmptyClipboard:
      return "EmptyClipboard";
    case Call::kSetClipboardData:
      return "SetClipboardData";
    case Call::kRegisterClipboardFormat:
      return "RegisterClipboardFormat";
    case Call::kCloseClipboard:
      return "CloseClipboard";
    case Call::kGlobalAlloc:
      return "GlobalAlloc";
    case Call::kGlobalLock:
      return "GlobalLock";
    case Call::kGlobalUnlock:
      return "GlobalUnlock";
    case Call::kGetAncestor:
      return "GetAncestor";
    case Call::kIsWindow:
      return "IsWindow";
    case Call::kGetForegroundWindow:
      return "GetForegroundWindow";
    case Call::kGetFocusWindow:
      return "GetFocusWindow";
    case Call::kIsIconic:
      return "IsIconic";
    case Call::kShowWindow:
      return "ShowWindow";
    case Call::kSetForegroundWindow:
      return "SetForegroundWindow";
    case Call::kMapVirtualKey:
      return "MapVirtualKey";
    case Call::kSendInput:
      return "SendInput";
    case Call::kGetCursorPos:
      return "GetCursorPos";
    case Call::kWindowFromPoint:
      return "WindowFromPoint";
    case Call::kGetWindowThreadProcessId:
      return "GetWindowThreadProcessId";
    case Call::kGetClassName:
      return "GetClassName";
    case Call::kKeyboardHeldElsewhere:
      return "KeyboardHeldElsewhere";
    case Call::kKeyboardHeldBy:
      return "KeyboardHeldBy";
  }
  return "?";
}

void FakePasteDesktop::add_window(Hwnd window, Hwnd parent, bool iconic) {
  // Adding a window again replaces its parent and iconic state. A parent of 0 marks a top-level
  // window.
  windows_[window] = Window{parent, iconic};
}

void FakePasteDesktop::hold_clipboard_elsewhere(int attempts, std::uint32_t code) {
  busy_attempts_ = attempts;
  busy_code_ = code;
}

void FakePasteDesktop::fail_call(Call call, std::uint32_t code, int occurrence) {
  // Faults for one call add up rather than replace each other. Occurrence 0 hits every call, while
  // 2 hits only the second, counting from 1.
  faults_.emplace(call, Fault{code, occurrence});
}

void FakePasteDesktop::refuse_set_foreground(std::uint32_t code) {
  foreground_mode_ = ForegroundMode::kRefuse;
  foreground_code_ = code;
}

// In this mode set_foreground_window() reports success but changes nothing, so a caller has to
// read the foreground back to notice.
void FakePasteDesktop::ignore_set_foreground() { foreground_mode_ = ForegroundMode::kIgnore; }

void FakePasteDesktop::short_send_input(std::uint32_t inserted, std::uint32_t code) {
  short_input_ = true;
  short_inserted_ = inserted;
  short_code_ = code;
}

std::vector<std::string> FakePasteDesktop::calls() const {
  std::vector<std::string> names;
  for (Call call : log_) names.emplace_back(call_name(call));
  return names;
}

const FakePasteDesktop::ClipboardEntry* FakePasteDesktop::clipboard_entry(
    ClipboardFormat format) const {
  auto it = std::find_if(clipboard_.begin(), clipboard_.end(),
                         [&](const ClipboardEntry& e) { return e.format == format; });
  // The pointer goes into clipboard_, so don't keep it across a call that empties or adds to the
  // clipboard.
  return it == clipboard_.end() ? nullptr : &*it;
}

std::string FakePasteDesktop::format_name(ClipboardFormat format) const {
  if (format == kCfUnicodeText) return "CF_UNICODETEXT";
  // The lower bound is tested first so that the subtraction can't go below zero before it is used
  // as an index.
  if (format >= kFirstRegisteredFormat && format - kFirstRegisteredFormat < format_names_.size()) {
    return format_names_[format - kFirstRegisteredFormat];
  }
  return "format " + std::to_string(format);
}

bool FakePasteDesktop::iconic(Hwnd window) const {
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.iconic;
}

// Returns true when the call must fail, with last_error_ already set; the caller then returns its
// own failure value at once.
bool FakePasteDesktop::enter(Call call) {
  log_.push_back(call);
  int n = ++counts_[call];
  // The hook runs after logging but before faults and state are read, so what it changes already
  // applies to the call in progress.
  if (on_call) on_call(call);
  auto [first, last] = faults_.equal_range(call);
  for (auto it = first; it != last; ++it) {
    if (it->second.occurrence == 0 || it->second.occurrence == n) {
      fail(it->second.code);
      return true;
    }
  }
  return false;
}

// Always returns false so that bool calls can write return fail(code). Calls that return a handle,
// pointer or count must return their own zero after it.
bool FakePasteDesktop::fail(std::uint32_t code) {
  last_error_ = code;
  return false;
}

bool FakePasteDesktop::open_clipboard() {
  if (enter(Call::kOpenClipboard)) return false;
  // Busy attempts are used up only by calls that got past enter(), so an injected fault doesn't
  // consume one. With 2 attempts set, two opens fail and the third goes on to the open_ check.
  if (busy_attempts_ > 0) {
    --busy_attempts_;
    return fail(busy_code_);
  }
  if (open_) return fail(kErrorAccessDenied);
  open_ = true;
  return true;
}

bool FakePasteDesktop::empty_clipboard() {
  if (enter(Call::kEmptyClipboard)) return false;
  if (!open_) return fail(kErrorClipboardNotOpen);
  clipboard_.clear();
  return true;
}

bool FakePasteDesktop::set_clipboard_data(ClipboardFormat format, GlobalHandle block) {
  if (enter(Call::kSetClipboardData)) return false;
  if (!open_) return fail(kErrorClipboardNotOpen);
  // Success takes the block over: its bytes move into the clipboard and the handle stops being
  // valid. After a failure the block still belongs to the caller.
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return fail(kErrorInvalidHandle);
  ClipboardEntry entry{format, std::move(it->second)};
  blocks_.erase(it);
  auto same = std::find_if(clipboard_.begin(), clipboard_.end(),
                           [&](const ClipboardEntry& e) { return e.format == format; });
  // Each format has one entry; setting it again replaces the data but keeps its place in the
  // order.
  if (same != clipboard_.end()) {
    *same = std::move(entry);
  } else {
    clipboard_.push_back(std::move(entry));
  }
  return true;
}

ClipboardFormat FakePasteDesktop::register_clipboard_format(std::string_view name) {
  if (enter(Call::kRegisterClipboardFormat)) return 0;
  // The same name gets the same id each time. Ids are positions, so removing a name would shift
  // those after it.
  auto it = std::find(format_names_.begin(), format_names_.end(), name);
  if (it == format_names_.end()) it = format_names_.insert(format_names_.end(), std::string(name));
  return kFirstRegisteredFormat + static_cast<ClipboardFormat>(it - format_names_.begin());
}

bool FakePasteDesktop::close_clipboard() {
  if (enter(Call::kCloseClipboard)) return false;
  if (!open_) return fail(kErrorClipboardNotOpen);
  open_ = false;
  return true;
}

GlobalHandle FakePasteDesktop::global_alloc(std::uint32_t flags, std::size_t bytes) {
  if (enter(Call::kGlobalAlloc)) return 0;
  if (flags != kGmemMoveable) {
    fail(kErrorInvalidParameter);
    return 0;
  }
  GlobalHandle handle = next_block_++;
  blocks_[handle].assign(bytes, 0xCD);  // uninitialised memory is not zero
  return handle;
}

void* FakePasteDesktop::global_lock(GlobalHandle block) {
  if (enter(Call::kGlobalLock)) return nullptr;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    fail(kErrorInvalidHandle);
    return nullptr;
  }
  // This is the block's own storage, so writes through it are what set_clipboard_data() later
  // moves. For a block of zero bytes data() may be null.
  return it->second.data();
}

bool FakePasteDesktop::global_unlock(GlobalHandle block) {
  if (enter(Call::kGlobalUnlock)) return false;
  // fail() runs only for an unknown handle, and its false becomes the result.
  return blocks_.count(block) > 0 || fail(kErrorInvalidHandle);
}

Hwnd FakePasteDesktop::get_ancestor(Hwnd window, std::uint32_t flags) {
  if (enter(Call::kGetAncestor)) return 0;
  if (flags != kGaRoot) {
    fail(kErrorInvalidParameter);
    return 0;
  }
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    fail(kErrorInvalidWindowHandle);
    return 0;
  }
  // Climbs until a window has no parent or its parent was not added. With 3 under 2 under 1,
  // asking for 3 gives 1. Parent links must not form a loop.
  while (it->second.parent != 0) {
    auto up = windows_.find(it->second.parent);
    if (up == windows_.end()) break;
    it = up;
  }
  return it->first;
}

bool FakePasteDesktop::is_window(Hwnd window) {
  if (enter(Call::kIsWindow)) return false;
  return windows_.count(window) > 0;
}

Hwnd FakePasteDesktop::get_foreground_window() {
  if (enter(Call::kGetForegroundWindow)) return 0;
  // An announced window hides the real foreground here, while get_focus_window() reports the real
  // one. They can differ until set_foreground_window() takes effect and drops the announcement.
  return announced_.value_or(foreground_);
}

Hwnd FakePasteDesktop::get_focus_window() {
  if (enter(Call::kGetFocusWindow)) return 0;
  return foreground_;
}

bool FakePasteDesktop::is_iconic(Hwnd window) {
  if (enter(Call::kIsIconic)) return false;
  return iconic(window);
}

bool FakePasteDesktop::show_window(Hwnd window, int command) {
  if (enter(Call::kShowWindow)) return false;
  auto it = windows_.find(window);
  if (it == windows_.end()) return fail(kErrorInvalidWindowHandle);
  // As with the Windows call, the result is the earlier visibility and not success: restoring an
  // iconic window returns false without setting an error.
  bool was_visible = !it->second.iconic;
  if (command == kSwRestore) it->second.iconic = false;
  return was_visible;
}

bool FakePasteDesktop::set_foreground_window(Hwnd window) {
  if (enter(Call::kSetForegroundWindow)) return false;
  // The mode is decided before the window is looked up, so refusing and ignoring apply to unknown
  // windows as well.
  switch (foreground_mode_) {
    case ForegroundMode::kRefuse:
      return fail(foreground_code_);
    case ForegroundMode::kIgnore:
      return true;
    case ForegroundMode::kAccept:
      break;
  }
  if (windows_.count(window) == 0) return fail(kErrorInvalidWindowHandle);
  foreground_ = window;
  announced_.reset();
  return true;
}

std::uint32_t FakePasteDesktop::map_virtual_key(std::uint32_t code, std::uint32_t map_type) {
  if (enter(Call::kMapVirtualKey)) return 0;
  // Other map types and codes without an entry give 0 and leave last_error_ alone.
  if (map_type != kMapvkVkToVsc) return 0;
  auto it = scan_codes_.find(code);
  return it == scan_codes_.end() ? 0 : it->second;
}

std::uint32_t FakePasteDesktop::send_input(std::span<const InputRecord> records, int record_size) {
  if (enter(Call::kSendInput)) return 0;
  if (record_size != static_cast<int>(sizeof(InputRecord))) {
    fail(kErrorInvalidParameter);
    return 0;
  }
  std::size_t inserted = records.size();
  if (short_input_) {
    // The cap also keeps the copy below within the records. With 4 records and a limit of 1, only
    // the first is stored and 1 is returned.
    inserted = std::min<std::size_t>(inserted, short_inserted_);
    fail(short_code_);
  }
  sent_.insert(sent_.end(), records.begin(), records.begin() + inserted);
  return static_cast<std::uint32_t>(inserted);
}

// Sends through send_input(), so the log, faults and short sends work the same. Delivery starts as
// kNowhere and stays so when nothing was inserted.
std::uint32_t FakePasteDesktop::send_input_to(Hwnd window, std::span<const InputRecord> records,
                                              int record_size, KeyDelivery* delivery) {
  *delivery = KeyDelivery::kNowhere;
  std::uint32_t inserted = send_input(records, record_size);
  if (inserted == 0) return 0;
  // A preset delivery wins over the window check.
  if (delivery_) {
    *delivery = *delivery_;
  } else {
    // Walks the table directly, since get_ancestor() would add a call to the log. Unlike there, a
    // parent that was not added ends the walk with no match, leaving kNowhere.
    auto it = windows_.find(window);
    while (it != windows_.end() && it->second.parent != 0) it = windows_.find(it->second.parent);
    if (it != windows_.end() && it->first == foreground_) *delivery = KeyDelivery::kTarget;
  }
  return inserted;
}

bool FakePasteDesktop::keyboard_held_elsewhere() {
  if (enter(Call::kKeyboardHeldElsewhere)) return false;
  // Zero means not held, a negative count means held for good, and a positive one runs down: 2
  // answers true, true, then false.
  if (keyboard_held_probes_ == 0) return false;
  if (keyboard_held_probes_ > 0) --keyboard_held_probes_;
  return true;
}

bool FakePasteDesktop::keyboard_held_by(Hwnd window) {
  if (enter(Call::kKeyboardHeldBy)) return false;
  // A holder of 0 means nobody, so asking about window 0 must not match it.
  return keyboard_holder_ != 0 && window == keyboard_holder_;
}

bool FakePasteDesktop::get_cursor_pos(Point* point) {
  if (enter(Call::kGetCursorPos)) return false;
  if (point == nullptr) return fail(kErrorInvalidParameter);
  *point = cursor_;
  return true;
}

Hwnd FakePasteDesktop::window_from_point(Point point) {
  if (enter(Call::kWindowFromPoint)) return 0;
  // Only the exact points entered match; windows have no area here.
  auto it = windows_at_.find({point.x, point.y});
  return it == windows_at_.end() ? 0 : it->second;
}

std::uint32_t FakePasteDesktop::get_window_thread_process_id(Hwnd window,
                                                             std::uint32_t* process_id) {
  // Cleared before enter(), so a caller never reads an old id after a failure.
  if (process_id != nullptr) *process_id = 0;
  if (enter(Call::kGetWindowThreadProcessId)) return 0;
  if (windows_.count(window) == 0) {
    fail(kErrorInvalidWindowHandle);
    return 0;
  }
  auto it = process_ids_.find(window);
  if (process_id != nullptr && it != process_ids_.end()) *process_id = it->second;
  // The window handle doubles as its thread id, so no separate table is needed.
  return static_cast<std::uint32_t>(window);
}

std::string FakePasteDesktop::get_class_name(Hwnd window) {
  if (enter(Call::kGetClassName)) return "";
  if (windows_.count(window) == 0) {
    fail(kErrorInvalidWindowHandle);
    return "";
  }
  auto it = class_names_.find(window);
  // A known window without a class name also gives an empty string, but last_error_ is set only
  // for an unknown window.
  return it == class_names_.end() ? "" : it->second;
}

}  // namespace talvero::platform
