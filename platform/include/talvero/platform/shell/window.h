// Window: a handle of one of the application's windows, found by its label.
//
// Handles are cheap to copy and may be used from any thread; the backend carries each operation
// out. Every operation fails with the shell's error once the window is gone. Window events
// (close requests, focus, moves) reach the handlers registered with `on_window_event` on the
// shell's event-loop thread; a close request that a handler prevents leaves the window open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

namespace detail {
class Core;
}
class App;

struct WindowEvent {
  enum class Kind { kCloseRequested, kFocused, kMoved, kResized };
  Kind kind = Kind::kCloseRequested;
  bool focused = false;       // kFocused: gained (true) or lost
  PhysicalPosition position;  // kMoved
  PhysicalSize size;          // kResized

  // For kCloseRequested: keeps the window open. Copies of an event share the flag.
  void prevent_close() const { *prevented_ = true; }
  bool close_prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;

  ShellStatus show() const;
  ShellStatus hide() const;
  ShellStatus set_focus() const;
  ShellStatus minimize() const;
  ShellStatus unminimize() const;
  ShellStatus start_dragging() const;
  ShellStatus set_always_on_top(bool on) const;
  ShellStatus set_position(PhysicalPosition position) const;
  ShellStatus set_position(LogicalPosition position) const;
  ShellStatus set_size(LogicalSize size) const;

  Result<bool, ShellError> is_visible() const;
  Result<bool, ShellError> is_minimized() const;
  Result<bool, ShellError> is_focused() const;
  Result<PhysicalPosition, ShellError> outer_position() const;
  Result<PhysicalSize, ShellError> outer_size() const;
  Result<double, ShellError> scale_factor() const;
  // The windowing system's handle (an X window id, an HWND); fails where there is none.
  Result<std::int64_t, ShellError> native_handle() const;
  Result<WindowState, ShellError> state() const;

  void on_window_event(WindowEventHandler handler) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

}  // namespace talvero::platform::shell
