// What the hotkey callbacks need of the desktop and of the program's own windows; the shell
// implements it, tests fake it. Window handles are numbers, as on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero::engine {

using Hwnd = std::int64_t;

// One of the program's windows ("main", "overlay", "correction").
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Nothing when the visibility cannot be read.
  virtual std::optional<bool> is_visible() = 0;
  virtual Status<std::string> show() = 0;
  virtual Status<std::string> hide() = 0;
  virtual Status<std::string> set_focus() = 0;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The top-level window of the foreground window (the foreground window itself when it has
  // no root ancestor), or nothing when no window is in front.
  virtual std::optional<Hwnd> foreground_root_window() = 0;
  // The program's window with this label, or null.
  virtual std::shared_ptr<AppWindow> find_window(std::string_view label) = 0;
};

}  // namespace talvero::engine
