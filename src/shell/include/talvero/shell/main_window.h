// The main window ("main"): its one showing at start, showing it on the monitor under the cursor,
// and the commands main_window_ready, toggle_main_window and hide_main_window (open_main_window
// is `show_main_window`).
//
// Errors are the shell's English texts, or "main window missing". Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/window.h"
#include "talvero/shell/window_flags.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

using platform::shell::App;
using platform::shell::Window;

inline constexpr std::string_view kMainWindowLabel = "main";

// The window "main", or "main window missing".
Result<Window, std::string> main_window(const App& app);

// Centres the main window on the monitor under the cursor when its centre is not on that
// monitor (failures of that step are dropped), then shows, focuses and unminimizes it; the first
// failing one of these answers the shell's text.
Status<std::string> show_main_window(const App& app);

// Shows and focuses the main window once per process, only while `show_main_requested` is set,
// and logs "main window shown ({reason})" under "app". Reasons: "ui ready", "ui ready (vorab)",
// "timeout".
void show_main_window_once(const App& app, std::string_view reason,
                           WindowFlags& flags = window_flags());

// main_window_ready: sets `ui_ready`, logs "ui reported first frame" under "app", then
// `show_main_window_once` with "ui ready". Answers null.
store::CommandResult main_window_ready(const App& app, WindowFlags& flags = window_flags());

// toggle_main_window: hides a visible, not minimized main window (answers false); otherwise
// `show_main_window` (answers true). Errors answer their text.
store::CommandResult toggle_main_window(const App& app);

// hide_main_window: hides the main window; answers null or the error text.
store::CommandResult hide_main_window(const App& app);

}  // namespace talvero::shell
