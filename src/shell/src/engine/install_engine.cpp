/*
 * Lets an installation start the engine and follow that start, by passing the requests on to the
 * setup steps and the engine's own state. Whether the engine runs is told by a RuntimeContext
 * being registered with the application, not by a flag kept here. The steps are held by reference
 * and must outlive the starter.
 */
#include "install_engine.h"

#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_start_status.h"

namespace talvero::shell {

namespace {

class InstallEngineStarter : public setup::EngineStarter {
 public:
  InstallEngineStarter(App app, SubsystemSteps& steps) : app_(std::move(app)), steps_(steps) {}

  bool engine_running() override { return app_.state<engine::RuntimeContext>() != nullptr; }
  bool has_correction_state() override { return app_.state<engine::CorrectionState>() != nullptr; }
  Status<std::string> start_engine() override {
    // Cleared first, so that an earlier attempt's error is not read as this one's.
    steps_.clear_runtime_start_status();
    return steps_.start_runtime(app_);
  }
  void set_start_error(std::string_view message) override {
    steps_.set_runtime_start_error(std::string(message));
  }
  StartStatus read_start_status() override {
    engine::RuntimeStartStatus s = engine::read_runtime_start_status();
    return {s.ready, s.error};
  }

 private:
  App app_;
  SubsystemSteps& steps_;
};

}  // namespace

std::shared_ptr<setup::EngineStarter> make_install_engine_starter(App app, SubsystemSteps& steps) {
  return std::make_shared<InstallEngineStarter>(std::move(app), steps);
}

}  // namespace talvero::shell
