// Backend: what a shell backend (web, fake; a desktop one later) implements, and BackendHost,
// the shell core's side that a backend calls.
//
// The core owns the application's logic (command routing, permissions, managed state, add-ons,
// exit); a backend owns the windows, the pages' transport, monitors, the tray and the event
// loop. `start` runs once on the main thread and creates every configured window, hidden.
// Window operations may be called from any thread. A backend hands every page's command call to
// `BackendHost::invoke`, with the origin of the page when it knows one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/platform/shell/config.h"
#include "talvero/platform/shell/invoke.h"
#include "talvero/platform/shell/tray.h"
#include "talvero/platform/shell/types.h"
#include "talvero/platform/shell/window.h"

namespace talvero::platform::shell {

struct InvokeRequest {
  std::string window;
  std::string command;
  Json args = Json::object();
  std::optional<std::string> origin;  // the calling page's origin, when the transport has one
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const ShellConfig& config() const = 0;
  // Any thread. The answer comes through `reply`, on any thread.
  virtual void invoke(InvokeRequest request, InvokeReply reply) = 0;
  virtual bool permitted(std::string_view window, std::string_view shell_command) const = 0;
  // Any thread; the tray's handlers run on the event-loop thread.
  virtual void tray_menu_event(const std::string& item_id) = 0;
  virtual void tray_icon_event(const TrayIconEvent& event) = 0;
  virtual void tray_setup_failed(const ShellError& error) = 0;
  // Runs the window's handlers on the calling thread; for a close request, returns whether a
  // handler prevented it.
  virtual bool window_event(const std::string& label, const WindowEvent& event) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual ShellStatus start(BackendHost& host) = 0;
  // Runs posted tasks on the calling thread until `quit`.
  virtual void run_loop() = 0;
  virtual void post(std::function<void()> task) = 0;
  // Like `post`; `name` tells the loop's reports what held it (a command's name, never its
  // arguments or other user text).
  virtual void post_named(std::string_view name, std::function<void()> task) {
    (void)name;
    post(std::move(task));
  }
  virtual void quit() = 0;
  // After the loop: stop serving, drop what is still queued.
  virtual void shutdown() = 0;

  // Whether a page of this origin is one of the application's own.
  virtual bool is_own_origin(std::string_view origin) const = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual ShellStatus show(std::string_view label) = 0;
  virtual ShellStatus hide(std::string_view label) = 0;
  virtual ShellStatus set_focus(std::string_view label) = 0;
  virtual ShellStatus minimize(std::string_view label) = 0;
  virtual ShellStatus unminimize(std::string_view label) = 0;
  virtual ShellStatus start_dragging(std::string_view label) = 0;
  virtual ShellStatus set_always_on_top(std::string_view label, bool on) = 0;
  virtual ShellStatus set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual ShellStatus set_position(std::string_view label, LogicalPosition position) = 0;
  virtual ShellStatus set_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<WindowState, ShellError> window_state(std::string_view label) const = 0;
  // Each of these reads `window_state` unless a backend answers it on its own.
  virtual Result<bool, ShellError> is_visible(std::string_view label) const;
  virtual Result<bool, ShellError> is_minimized(std::string_view label) const;
  virtual Result<bool, ShellError> is_focused(std::string_view label) const;
  virtual Result<PhysicalPosition, ShellError> outer_position(std::string_view label) const;
  virtual Result<PhysicalSize, ShellError> outer_size(std::string_view label) const;
  virtual Result<double, ShellError> scale_factor(std::string_view label) const = 0;
  virtual Result<std::int64_t, ShellError> native_handle(std::string_view label) const = 0;

  virtual Result<std::vector<Monitor>, ShellError> available_monitors() const = 0;
  virtual Result<CursorPosition, ShellError> cursor_position() const = 0;

  // Delivers one event to every window's pages.
  virtual ShellStatus deliver_event(std::string_view event, const Json& payload) = 0;
  virtual ShellStatus create_tray(const TrayConfig& tray) = 0;
  // Whether a tray host shows the tray icon, so that its menu can be reached; any thread.
  virtual bool tray_connected() const { return true; }
};

// The shell's error text for a label that names no window.
ShellError window_not_found(std::string_view label);

}  // namespace talvero::platform::shell
