// The program entry: builds the application on the shell and runs its event loop on the main
// thread until the program ends.
//
// Registered in this order: the single-instance add-on (a second start hands its command line
// to the running instance, which brings its main window forward, and ends with exit code 0),
// the setup hook `setup_app` and the command handler `dispatch_command`. The application
// context is created on a thread with an 8 MiB stack. The shell backend is the desktop's (GTK)
// with TALVERO_SHELL "gtk" or, unset, when DISPLAY names a display; else, or when GTK does not
// come up, the web shell listening on TALVERO_SHELL_PORT.
#pragma once

namespace talvero::shell {

// Never returns. Exit codes: the shell's exit request's (0 for the tray's quit item, app_quit
// and app_restart), 0 for a second start, 101 when the context cannot be created or the
// application cannot be built.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace talvero::shell
