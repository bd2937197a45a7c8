// InstallState, the record of the current installation (managed for the whole run, command
// argument name "state"), and the main window's close handling that reads it.
//
// The setup sequence manages an empty InstallState; the installer fills it. Closing the main
// window never ends the program: while an installation runs, or while no installed package is
// active, the window is minimised (so it stays in the taskbar), otherwise it is hidden.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "talvero/common/json.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/window.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::Window;
using platform::shell::WindowEvent;

class InstallState {
 public:
  struct Fields {
    bool running = false;
    std::optional<std::string> profile;
    std::optional<Json> last_progress;  // the last progress update
    std::optional<std::string> error;
    bool done = false;
    std::optional<std::uint64_t> started_at_ms;  // Unix milliseconds
  };

  Fields snapshot() const;
  // Changes the fields under the state's mutex.
  void update(const std::function<void(Fields&)>& change);
  bool running() const;

 private:
  mutable std::mutex mu_;
  Fields fields_;
};

// The window-event handler of the window "main". A close request is prevented; then the window
// is minimised when an installation runs (InstallState managed and running), the active package
// cannot be read or names none, or its package is not installed; otherwise it is hidden.
// Failures of these window operations are ignored; other events are ignored.
void on_setup_window_event(const App& app, const Window& main, const WindowEvent& event);

}  // namespace talvero::shell
