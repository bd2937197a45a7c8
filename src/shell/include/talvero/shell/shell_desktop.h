// The desktop as the engine sees it from the shell: the program's own windows by label (through
// the application handle), and the X display's windows for the hotkeys' press target and the
// paste road (foreground window, window under the cursor, whether a window exists, the program
// that owns it).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/paste/desktop_paste_targets.h"
#include "talvero/engine/paste/paste_road.h"
#include "talvero/platform/paste_desktop.h"
#include "talvero/platform/shell/app.h"

namespace talvero::shell {

using engine::Hwnd;
using platform::shell::App;

// Safe to call from any thread: the display's desktop is not thread-safe, and the hotkey poll
// thread and the worker thread both ask it, so each question holds a lock.
class ShellDesktop : public engine::DesktopWindows, public engine::PasteTargets {
 public:
  ShellDesktop(App app, std::unique_ptr<platform::PasteDesktop> desktop);

  std::optional<Hwnd> foreground_root_window() override;
  // The window with this label as an engine window, or null when the application has none.
  std::shared_ptr<engine::AppWindow> find_window(std::string_view label) override;

  std::optional<Hwnd> window_under_cursor() override;
  bool is_window(Hwnd window) override;
  std::optional<std::string> owner_program_name(Hwnd window) override;

 private:
  App app_;
  std::mutex mu_;
  std::unique_ptr<platform::PasteDesktop> desktop_;
  engine::DesktopPasteTargets targets_;
};

// The application's ShellDesktop on the X display ($DISPLAY), managed on first use like
// ui_events_of.
std::shared_ptr<ShellDesktop> shell_desktop_of(const App& app);

}  // namespace talvero::shell
