// SIGINT, SIGTERM, SIGHUP and SIGQUIT quit the program as the tray's quit item does: a line
// "<NAME> received, quitting" under "app" in the session log, then the exit request with code 0
// (the temporary files are removed, children end with the job). The handlers only write the
// signal's number into a pipe; the thread "talvero-signals" does the rest.
#pragma once

#include "talvero/platform/shell/app.h"

namespace talvero::shell {

// Installs the handlers and starts the thread; once per process. On failure logs it and leaves
// the default handlers.
void quit_on_signals(const platform::shell::App& app);

}  // namespace talvero::shell
