#include "talvero/shell/subsystem_steps.h"

#include <memory>

#include "talvero/engine/correction_state.h"
#include "talvero/engine/learned_rules.h"
#include "talvero/engine/mic_monitor.h"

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
    auto loaded = engine::refresh_learned_rules(*state);
    app.manage<engine::CorrectionState>(state);
    return loaded;
  }

  // The start status and the engine start come with the engine's runtime.
  void clear_runtime_start_status() override {}
  void set_runtime_start_error(const std::string&) override {}
  Status<std::string> start_runtime(const App&) override {
    return err(std::string("engine start not built"));
  }
};

}  // namespace

SubsystemSteps& program_subsystems() {
  static ProgramSubsystems steps;
  return steps;
}

}  // namespace talvero::shell
