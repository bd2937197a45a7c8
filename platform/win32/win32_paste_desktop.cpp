/*
 * Implements PasteDesktop by forwarding to Windows, translating the interface's numeric handles
 * and records to the system's types and back. The object has no fields: clipboard, focus and last
 * error live in the system, and the error belongs to the calling thread, so get_last_error has to
 * be asked on the same thread, before another call replaces the code. The clipboard must be open
 * before it is emptied or given data, and closed afterwards. send_input_to combines send_input
 * with get_focus_window to judge where the input went.
 */
#include "talvero/platform/win32_paste_desktop.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "utf16.h"

namespace talvero::platform {

namespace {

// The cast goes through a pointer-sized integer, so the number has a pointer's width before it
// becomes a handle.
HWND to_hwnd(Hwnd window) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(window)); }
Hwnd from_hwnd(HWND window) { return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(window)); }
HGLOBAL to_hglobal(GlobalHandle block) {
  return reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(block));
}

INPUT to_input(const InputRecord& record) {
  // ki and mi share storage in a union, so only the one that type selects is filled; the rest
  // starts as zero.
  INPUT input{};
  input.type = static_cast<DWORD>(record.type);
  if (record.type == InputType::kKeyboard) {
    input.ki.wVk = record.ki.vk;
    input.ki.wScan = record.ki.scan;
    input.ki.dwFlags = record.ki.flags;
    input.ki.time = record.ki.time;
    input.ki.dwExtraInfo = static_cast<ULONG_PTR>(record.ki.extra_info);
  } else {
    // Every type other than kKeyboard is read as a mouse record.
    input.mi.dx = record.mi.dx;
    input.mi.dy = record.mi.dy;
    input.mi.mouseData = record.mi.mouse_data;
    input.mi.dwFlags = record.mi.flags;
    input.mi.time = record.mi.time;
    input.mi.dwExtraInfo = static_cast<ULONG_PTR>(record.mi.extra_info);
  }
  return input;
}

class Win32PasteDesktop : public PasteDesktop {
 public:
  bool open_clipboard() override { return OpenClipboard(nullptr) != 0; }
  bool empty_clipboard() override { return EmptyClipboard() != 0; }

  bool set_clipboard_data(ClipboardFormat format, GlobalHandle block) override {
    // On success the system owns the block and the caller must no longer free it; after a failure
    // it is still the caller's.
    return SetClipboardData(format, to_hglobal(block)) != nullptr;
  }

  ClipboardFormat register_clipboard_format(std::string_view name) override {
    // A string_view need not end in a null; the wide copy supplies the terminator that
    // RegisterClipboardFormatW needs.
    std::wstring wide = win32::to_wide(name);
    return RegisterClipboardFormatW(wide.c_str());
  }

  bool close_clipboard() override { return CloseClipboard() != 0; }

  GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) override {
    // A failed allocation is a null handle, which comes out as 0.
    return reinterpret_cast<std::uintptr_t>(GlobalAlloc(flags, bytes));
  }
  void* global_lock(GlobalHandle block) override { return GlobalLock(to_hglobal(block)); }

  // GlobalUnlock returns 0 both for a failure and for the last unlock; only the code tells.
  bool global_unlock(GlobalHandle block) override {
    // Cleared first, since a code left by an earlier call would make a successful last unlock look
    // like a failure.
    SetLastError(NO_ERROR);
    return GlobalUnlock(to_hglobal(block)) != 0 || GetLastError() == NO_ERROR;
  }

  Hwnd get_ancestor(Hwnd window, std::uint32_t flags) override {
    return from_hwnd(GetAncestor(to_hwnd(window), flags));
  }
  bool is_window(Hwnd window) override { return IsWindow(to_hwnd(window)) != 0; }
  Hwnd get_foreground_window() override { return from_hwnd(GetForegroundWindow()); }
  // The foreground window's thread is the one that receives keyboard input.
  Hwnd get_focus_window() override {
    HWND foreground = GetForegroundWindow();
    // Windows can have no foreground window for a moment, for instance while activation moves
    // between windows.
    if (foreground == nullptr) return 0;
    // Raised to the root window so that it can be compared with the root send_input_to finds for
    // its target.
    HWND top = GetAncestor(foreground, GA_ROOT);
    return from_hwnd(top != nullptr ? top : foreground);
  }
  bool is_iconic(Hwnd window) override { return IsIconic(to_hwnd(window)) != 0; }
  // As ShowWindow: whether the window was visible before, not whether the call worked.
  bool show_window(Hwnd window, int command) override {
    return ShowWindow(to_hwnd(window), command) != 0;
  }
  bool set_foreground_window(Hwnd window) override {
    return SetForegroundWindow(to_hwnd(window)) != 0;
  }

  bool get_cursor_pos(Point* point) override {
    if (point == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // Filled through a local, so *point keeps its value when the call fails.
    POINT p{};
    if (GetCursorPos(&p) == 0) return false;
    *point = Point{p.x, p.y};
    return true;
  }
  Hwnd window_from_point(Point point) override {
    return from_hwnd(WindowFromPoint(POINT{point.x, point.y}));
  }
  std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id) override {
    DWORD pid = 0;
    DWORD thread = GetWindowThreadProcessId(to_hwnd(window), &pid);
    // Thread 0 means the call failed; the process id is then 0 as well.
    if (process_id != nullptr) *process_id = thread == 0 ? 0 : pid;
    return thread;
  }

  std::string get_class_name(Hwnd window) override {
    wchar_t name[256];
    // The length leaves out the terminating null, and 0 means failure, which gives an empty name.
    int length = GetClassNameW(to_hwnd(window), name, 256);
    return length <= 0 ? std::string() : win32::to_utf8(std::wstring_view(name, length));
  }

  std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override {
    return MapVirtualKeyW(code, map_type);
  }

  std::uint32_t send_input(std::span<const InputRecord> records, int record_size) override {
    // The caller's size is checked against InputRecord, the type it passes; SendInput itself gets
    // sizeof(INPUT) below, because the records are converted first.
    if (record_size != static_cast<int>(sizeof(InputRecord))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const InputRecord& record : records) inputs.push_back(to_input(record));
    // The result is the number of events inserted, which can be lower than the number asked for.
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  // Windows tells no delivery of input: the stand-in is that the target's top-level window
  // still holds the focus once SendInput has inserted all of it.
  std::uint32_t send_input_to(Hwnd window, std::span<const InputRecord> records, int record_size,
                              KeyDelivery* delivery) override {
    *delivery = KeyDelivery::kNowhere;
    std::uint32_t sent = send_input(records, record_size);
    HWND top = GetAncestor(to_hwnd(window), GA_ROOT);
    // All three conditions count: with 4 records and 3 inserted, the delivery stays kNowhere even
    // if the target has the focus. The null check matters because a target that no longer exists
    // gives a null root, which would equal the 0 that get_focus_window returns when no window is
    // in the foreground.
    if (sent == records.size() && top != nullptr && get_focus_window() == from_hwnd(top)) {
      *delivery = KeyDelivery::kTarget;
    }
    return sent;
  }
  // SendInput only inserts the input: the focused thread takes it from the queue later, and a
  // foreground change before then sends the rest elsewhere.
  bool input_stays_after_focus_change() override { return false; }

  // No program can grab the keyboard away from SendInput; input it cannot deliver, it reports.
  bool keyboard_held_elsewhere() override { return false; }
  bool keyboard_held_by(Hwnd) override { return false; }

  std::uint32_t get_last_error() override { return GetLastError(); }
};

}  // namespace

// The caller owns the returned object.
std::unique_ptr<PasteDesktop> make_win32_paste_desktop() {
  return std::make_unique<Win32PasteDesktop>();
}

}  // namespace talvero::platform
