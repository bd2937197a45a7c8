// The shell's plain records: its error, geometry in physical and logical pixels, monitors,
// images, window settings and the permission table of the shell's own page commands.
//
// Physical pixels are the display's; logical pixels are physical divided by the monitor's scale
// factor. Nothing here names a windowing system: a window's native handle is an int64_t.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"

namespace talvero::platform::shell {

// Every failing shell operation gives this; `message` is English and goes to callers as is.
struct ShellError {
  std::string message;
  std::string text() const { return message; }
  friend bool operator==(const ShellError&, const ShellError&) = default;
};
using ShellStatus = Status<ShellError>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
// The mouse cursor in physical pixels.
struct CursorPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// One display. The work area is the part that docked bars leave free.
struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Raw RGBA, four bytes per pixel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Image&, const Image&) = default;
};

// How a window is created. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // path of its page among the front-end files, without the leading "/"
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  bool centered = false;     // centred on the primary monitor; otherwise at `position`
  LogicalPosition position;  // used when not centred
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;
  bool focused = true;  // asks for the focus at creation
  bool transparent = false;
  // Above 0: without a compositor, where a transparent window's clear pixels would show black,
  // the window is cut to a rounded rectangle with corners of this radius.
  double shape_corner_radius = 0;
  // The view draws through the web engine's own compositing: each frame of a transparent page
  // then reaches the window whole, clear pixels included. Drawn the other way, the pixels that a
  // frame leaves clear keep what the frames before put there, which shows where a compositor
  // blends them. Costs a whole-window image per frame: for small windows.
  bool composited_drawing = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// A window's state as the shell keeps it.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The shell's own page commands (the program's commands go to its command handler instead).
inline constexpr std::string_view kAppVersion = "app:version";
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kWindowOuterPosition = "window:outer_position";
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";
inline constexpr std::string_view kWindowMinimize = "window:minimize";
// Cuts the window to the rows its page draws, where nothing composites its clear pixels.
inline constexpr std::string_view kWindowSetShape = "window:set_shape";

// Which window may call which of the shell's own page commands; anything not listed is refused.
struct PermissionTable {
  std::map<std::string, std::set<std::string>, std::less<>> windows_by_command;
  // The scope object carried beside the table.
  Json scope = Json::object();

  bool allows(std::string_view window, std::string_view command) const;
  friend bool operator==(const PermissionTable&, const PermissionTable&) = default;
};

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

}  // namespace talvero::platform::shell
