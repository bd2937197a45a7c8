/*
 * Supplies the start steps that create engine objects and hand them to the app, which keeps them
 * by type. Order matters between two of them: start_runtime fetches the correction state that
 * manage_correction_state stored and fails without it. Errors come back as text for the caller to
 * handle.
 */
#include "talvero/shell/subsystem_steps.h"

#include <memory>

#include "shell_runtime_host.h"
#include "talvero/engine/audio/mic_monitor.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_parts.h"
#include "talvero/engine/runtime/runtime_start.h"
#include "talvero/engine/runtime/runtime_start_status.h"

namespace talvero::shell {

namespace {

class ProgramSubsystems : public SubsystemSteps {
 public:
  // The staged update and the update check come with the maintenance code.
  void install_staged_update() override {}
  void run_update_check(App) override {}

  void manage_mic_monitor(const App& app) override {
    app.manage<engine::MicMonitor>(std::make_shared<engine::MicMonitor>());
  }

  Status<std::string> manage_correction_state(const App& app) override {
    auto state = std::make_shared<engine::CorrectionState>();
    // The result is held back until the state is managed, so a failed load still leaves a state
    // for start_runtime to find.
    auto loaded = engine::refresh_learned_rules(*state);
    app.manage<engine::CorrectionState>(state);
    return loaded;
  }

  void clear_runtime_start_status() override { engine::clear_runtime_start_status(); }
  void set_runtime_start_error(const std::string& message) override {
    engine::set_runtime_start_error(message);
  }

  Status<std::string> start_runtime(const App& app) override {
    auto corrections = app.state<engine::CorrectionState>();
    if (!corrections) return err(std::string("correction state missing"));
    std::shared_ptr<engine::RuntimeHost> host = make_shell_runtime_host(app);
    // `host` is copied rather than moved: arguments are evaluated in no fixed order, and a move
    // could empty it before `*host` is read.
    auto started =
        engine::start_runtime(host, std::move(corrections), engine::program_dictation_parts(*host));
    if (!started) return err(started.error().text());
    app.manage<engine::RuntimeContext>(std::move(started).value());
    return Unit{};
  }
};

}  // namespace

SubsystemSteps& program_subsystems() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static ProgramSubsystems steps;
  return steps;
}

}  // namespace talvero::shell
