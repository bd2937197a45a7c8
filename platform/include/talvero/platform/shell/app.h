// App: the handle of the running application that the shell hands to the setup hook, command
// handlers, add-ons and threads.
//
// A handle is cheap to copy and usable from any thread. Through it the program finds its windows
// by label, reads monitors and the cursor, sends events to every window's pages, creates the
// tray, keeps one managed value per type, runs work on the event-loop thread or as an
// asynchronous task, and asks the shell to exit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/platform/shell/async_runtime.h"
#include "talvero/platform/shell/config.h"
#include "talvero/platform/shell/tray.h"
#include "talvero/platform/shell/types.h"
#include "talvero/platform/shell/window.h"

namespace talvero::platform::shell {

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core);

  const ShellConfig& config() const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // In the shell's order; never empty on success.
  Result<std::vector<Monitor>, ShellError> available_monitors() const;
  Result<CursorPosition, ShellError> cursor_position() const;

  // Sends {event, payload} to every window's pages. Fails on an invalid event name.
  ShellStatus emit(std::string_view event, const Json& payload) const;

  // Creates the notification-area icon; the shell keeps it until the process ends.
  ShellStatus create_tray(TrayConfig tray) const;
  // Whether the desktop shows the tray icon; without it, a hidden window has no way back.
  bool tray_connected() const;

  // Runs `task` on the event-loop thread, after what is queued there already.
  void run_on_main(std::function<void()> task) const;

  // Asks the event loop to end; `Application::run` then returns `code`. Later requests are
  // ignored.
  void request_exit(int code) const;

  AsyncRuntime& async_runtime() const;

  // One value per type. `manage` keeps the first value given for a type and returns false for a
  // later one; `state` is null until a value is managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(value));
  }
  template <typename T>
  bool manage(T value) const {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace talvero::platform::shell
