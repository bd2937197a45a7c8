// The steps of the setup sequence that other subsystems carry out: the engine's temporary
// folder, the staged update and the update check (maintenance), the microphone test's state, the
// learned corrections and the dictation engine's start.
//
// `program_subsystems()` carries out all of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"

namespace talvero::shell {

using platform::shell::App;

class SubsystemSteps {
 public:
  virtual ~SubsystemSteps() = default;

  // Claims the process's temporary folder, removing what ended starts left there: the number of
  // files removed, or why no folder could be claimed.
  virtual Result<std::size_t, std::string> claim_temp_folder() = 0;

  // Starts a newer staged installer and ends the process with exit code 0, or returns. `args`
  // is the program's command line, its path first.
  virtual void install_staged_update(const App& app, const std::vector<std::string>& args) = 0;
  // The body of the update-check thread: one check, reported only in the session log.
  virtual void run_update_check(App app) = 0;
  // Manages the microphone test's empty state ("monitor").
  virtual void manage_mic_monitor(const App& app) = 0;
  // Creates the correction state, loads its learned rules and manages it ("state"), also when
  // loading failed; the error is the load's text.
  virtual Status<std::string> manage_correction_state(const App& app) = 0;
  // The engine's start status, which the front end polls.
  virtual void clear_runtime_start_status() = 0;
  virtual void set_runtime_start_error(const std::string& message) = 0;
  // Starts the engine and manages its context ("rt"); the start error's text on failure.
  virtual Status<std::string> start_runtime(const App& app) = 0;
};

// The program's steps.
SubsystemSteps& program_subsystems();

}  // namespace talvero::shell
