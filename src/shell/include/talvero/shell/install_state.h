// The main window's close handling, which reads the InstallState (the setup room's record of the
// current installation, managed for the whole run under the argument name "state").
//
// The setup sequence manages an empty InstallState; the installer fills it. Closing the main
// window never ends the program: while an installation runs, or while no installed package is
// active, the window is minimised (so it stays in the taskbar), otherwise it is hidden.
#pragma once

#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/window.h"
#include "talvero/setup/install/install_state.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::Window;
using platform::shell::WindowEvent;

using setup::InstallState;

// The window-event handler of the window "main". A close request is prevented; then the window
// is minimised when an installation runs (InstallState managed and running), the active package
// cannot be read or names none, or its package is not installed; otherwise it is hidden.
// Failures of these window operations are ignored; other events are ignored.
void on_setup_window_event(const App& app, const Window& main, const WindowEvent& event);

}  // namespace talvero::shell
