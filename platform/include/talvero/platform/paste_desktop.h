// PasteDesktop: the desktop calls the paste helper and the paste road make, shaped like the
// Windows calls they stand for (clipboard with movable memory blocks, window activation and
// lookup, SendInput).
//
// Window handles are numbers (`Hwnd`, 0 is none). A failing call returns 0/false/nullptr and
// leaves its code for `get_last_error`, as the Windows calls do; codes are Windows system error
// codes (see `PasteDesktopError`). Backends: X11 (x11_paste_desktop.h) and an in-memory fake for
// tests (fake_paste_desktop.h). Not thread-safe: one paste run uses one desktop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvero::platform {

using Hwnd = std::int64_t;
using GlobalHandle = std::uint64_t;  // a movable memory block; 0 is none
using ClipboardFormat = std::uint32_t;

inline constexpr ClipboardFormat kCfUnicodeText = 13;
// Registered formats that, set to a 32-bit 0, keep a text out of clipboard history, the cloud
// clipboard and clipboard monitors. Backends without them map them to their own marks.
inline constexpr std::array<std::string_view, 3> kPrivateMarkFormats = {
    "ExcludeClipboardContentFromMonitorProcessing",
    "CanIncludeInClipboardHistory",
    "CanUploadToCloudClipboard",
};
// A registered format that, set to a 32-bit 0, offers the text also as the selection that a
// middle click or Shift+Insert pastes (X11's PRIMARY). Backends without one ignore it.
inline constexpr std::string_view kPrimarySelectionFormat = "TalveroAlsoPrimarySelection";
inline constexpr std::uint32_t kGmemMoveable = 0x2;
inline constexpr std::uint32_t kGaRoot = 2;
inline constexpr int kSwRestore = 9;
inline constexpr std::uint32_t kMapvkVkToVsc = 0;
inline constexpr std::uint32_t kVkShift = 0x10;
inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkInsert = 0x2D;
inline constexpr std::uint32_t kVkV = 0x56;

// The codes backends leave for get_last_error.
enum PasteDesktopError : std::uint32_t {
  kErrorAccessDenied = 5,           // clipboard held elsewhere, selection not owned, focus refused
  kErrorInvalidHandle = 6,          // unknown memory block
  kErrorNotEnoughMemory = 8,        // allocation, process or pipe could not be made
  kErrorInvalidParameter = 87,      // unsupported flag, format or record
  kErrorNotSupported = 50,          // the desktop lacks a needed extension
  kErrorDeviceNotConnected = 1167,  // no desktop to talk to
  kErrorInvalidWindowHandle = 1400,
  kErrorClipboardNotOpen = 1418,
};

// A point on the virtual screen, in physical pixels.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

enum class InputType : std::uint32_t { kMouse = 0, kKeyboard = 1 };

inline constexpr std::uint32_t kKeyeventfKeyup = 0x2;
inline constexpr std::uint32_t kKeyeventfScancode = 0x8;
inline constexpr std::uint32_t kMouseeventfRightdown = 0x8;
inline constexpr std::uint32_t kMouseeventfRightup = 0x10;

struct KeyboardInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// Where the server delivered a key press of sent input.
enum class KeyDelivery {
  kTarget,     // to the program of the window asked about (others may have seen it too)
  kElsewhere,  // to other programs only: one that held the keyboard took it
  kNowhere,    // to no program, or it could not be told within a bound
};

// One SendInput record; `type` says which member counts.
struct InputRecord {
  InputType type = InputType::kKeyboard;
  KeyboardInput ki;
  MouseInput mi;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

class PasteDesktop {
 public:
  virtual ~PasteDesktop() = default;

  // Clipboard. Between open and close the caller holds it; set_clipboard_data hands the block
  // to the clipboard on success (the caller must not touch it afterwards).
  virtual bool open_clipboard() = 0;  // with no owner window
  virtual bool empty_clipboard() = 0;
  virtual bool set_clipboard_data(ClipboardFormat format, GlobalHandle block) = 0;
  virtual ClipboardFormat register_clipboard_format(std::string_view name) = 0;  // 0 on failure
  virtual bool close_clipboard() = 0;

  // Movable memory blocks. A locked block's bytes stay valid until global_unlock.
  virtual GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) = 0;
  virtual void* global_lock(GlobalHandle block) = 0;
  virtual bool global_unlock(GlobalHandle block) = 0;

  // Windows.
  virtual Hwnd get_ancestor(Hwnd window, std::uint32_t flags) = 0;  // 0 when none
  virtual bool is_window(Hwnd window) = 0;
  virtual Hwnd get_foreground_window() = 0;  // a top-level window or 0
  // The top-level window that holds the keyboard focus, so that keys sent now go to it or a
  // window inside it, as the input system itself tells it (not as a window manager or another
  // program announces it); 0 when the focus is on none of the programs' windows.
  virtual Hwnd get_focus_window() = 0;
  virtual bool is_iconic(Hwnd window) = 0;
  virtual bool show_window(Hwnd window, int command) = 0;
  virtual bool set_foreground_window(Hwnd window) = 0;
  // The mouse cursor's position.
  virtual bool get_cursor_pos(Point* point) = 0;
  // The window at the point (not necessarily top-level), or 0 when there is none.
  virtual Hwnd window_from_point(Point point) = 0;
  // The id of the thread that created the window (0 when the window is none), and the id of
  // its process into `process_id` (when given; 0 when it cannot be told).
  virtual std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id) = 0;
  // The window's class name (GetClassName; on X11 the class part of WM_CLASS, "XTerm"), "" when
  // it has none or is no window.
  virtual std::string get_class_name(Hwnd window) = 0;

  // Input.
  virtual std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) = 0;
  // Returns how many records were inserted; `record_size` must be sizeof(InputRecord).
  virtual std::uint32_t send_input(std::span<const InputRecord> records, int record_size) = 0;
  // send_input for records that press at least one key, telling into `*delivery` where the
  // press of the last key they press down went: to the program of `window` (a top-level
  // window, as the program's windows inside it are its own) or not. Returns once that is known
  // or its bound has passed.
  virtual std::uint32_t send_input_to(Hwnd window, std::span<const InputRecord> records,
                                      int record_size, KeyDelivery* delivery) = 0;
  // Whether input that send_input_to reported delivered stays with its window when the focus
  // moves on right after it. X11: yes, the events are the program's once their delivery is
  // recorded. Windows: no, the focused thread takes input from a shared queue later.
  virtual bool input_stays_after_focus_change() = 0;
  // Whether another client holds the keyboard (a window manager's move or menu, a screen
  // locker, a program that grabs it while it is focused), so that keys sent now reach that
  // client alone. Asking sends no event to any window. Windows has no such grab.
  virtual bool keyboard_held_elsewhere() = 0;
  // Whether the keyboard's holder is the program of `window` (or of its top-level window), so
  // that keys sent now reach it after all. Telling it may send the holder a tap of the Control
  // key, which no program acts upon alone.
  virtual bool keyboard_held_by(Hwnd window) = 0;

  virtual std::uint32_t get_last_error() = 0;
};

}  // namespace talvero::platform
