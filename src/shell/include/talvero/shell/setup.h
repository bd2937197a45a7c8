// The setup sequence: the shell's setup hook, run once on the main thread after the windows
// exist (all hidden). In this order: the data-root cache; the session log with standard error
// and output redirected into it; the panic hook; for an installed active package the staged
// update and the update-check thread; the job that ties children to the program; the
// show-at-start decision; the legacy migration; the overlay's place and its tracker; the main
// window's close handling; the tray; the microphone test's and the installation's states; the
// retention thread; the learned corrections; the engine start. Each step logs its failure and
// the next one runs, so the sequence always reports success.
//
// Start-up marks ("startup"), in this order: "diagnostics ready", "migration checked",
// "overlay positioned", "overlay tracker started", "tray ready", "audio monitor ready",
// "runtime start requested", "runtime online" (only when the engine starts) and
// "shell setup finished", which follows the line "setup finished" under "app".
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/types.h"
#include "talvero/shell/subsystem_steps.h"
#include "talvero/shell/window_flags.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

using platform::shell::App;

inline constexpr std::string_view kSetupIncomplete = "Talvero muss noch eingerichtet werden.";
// The page knows this sentence: dictation is off, the rest of the main window works.
inline constexpr std::string_view kNoDisplay =
    "Diktieren braucht eine X11-Sitzung: Talvero findet keine X-Anzeige. Verlauf, Wörterbuch "
    "und Einstellungen funktionieren trotzdem.";

// The sentence the front end gets for a failed engine start: kNoDisplay when the hotkey
// listener found no X display, kSetupIncomplete for every other failure.
std::string start_error_message(std::string_view failure);

// What the setup sequence works with; the program entry fills it once, tests their own.
struct SetupEnv {
  // The command line, the program path first.
  std::vector<std::string> args;
  SubsystemSteps* subsystems = &program_subsystems();
  WindowFlags* flags = &window_flags();
  // Set once the overlay tracker was started (OVERLAY_TRACKER_STARTED).
  std::atomic<bool>* overlay_tracker_started = nullptr;  // null: the program's latch
  // Starts the overlay tracker's thread; empty: `spawn_overlay_tracker`.
  std::function<Status<std::string>(App)> start_overlay_tracker;
  // For migration, retention and the delayed showing of the main window.
  Clock* clock = &system_clock();
  // Called on the delayed-show thread once its work is over, so a test can tell when nothing
  // uses its clock any more.
  std::function<void()> delayed_show_ended;
  store::SessionLogOptions log;
};

// True when one argument is exactly "--show-main", or none is "--background".
bool show_main_at_start(const std::vector<std::string>& args);

// The delayed-show thread's body: 3.5 s on the clock, then `show_main_window_once` "timeout".
void show_main_after_timeout(const App& app, Clock& clock, WindowFlags& flags);

// The setup hook. `env` must outlive the threads it starts (the program's lives to the end).
platform::shell::ShellStatus setup_app(App& app, const SetupEnv& env);

}  // namespace talvero::shell
