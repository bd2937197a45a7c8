// The dispatcher's own command handlers that are not a store's or another part's: quitting,
// opening the main window and the data folder's path. (The restart is in restart.h; the
// history and session-log commands are the stores'.)
#pragma once

#include "talvero/platform/shell/app.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

using platform::shell::App;

// app_quit: the shell's exit request with exit code 0; answers null.
store::CommandResult app_quit(const App& app);

// open_main_window: `show_main_window`; null, or its error text.
store::CommandResult open_main_window(const App& app);

// data_root_get: `data_root` as text, invalid UTF-8 replaced. Never fails.
store::CommandResult data_root_get();

}  // namespace talvero::shell
