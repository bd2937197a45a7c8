// The install thread's body: the pipeline, then the completion. On success the package becomes
// the active one and, when no engine runs yet, the engine starts here and the thread waits for
// its model, so the user can dictate right after the setup. The outcome goes into the
// InstallState, to the windows ("setup:done" or "setup:error"), to the run's report and to the
// session log (tag "setup").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/report/reporter.h"
#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/platform/shell/app.h"
#include "talvero/setup/install/install_state.h"
#include "talvero/store/package_profile.h"

namespace talvero::setup {

// The engine as the install thread sees it; the shell implements it over the engine room.
class EngineStarter {
 public:
  struct StartStatus {
    bool ready = false;
    std::optional<std::string> error;
  };

  virtual ~EngineStarter() = default;
  // Whether an engine already runs (its context is registered).
  virtual bool engine_running() = 0;
  // Whether the correction state the engine needs is registered.
  virtual bool has_correction_state() = 0;
  // Clears the start status and starts the engine; on success its context is registered. The
  // failure is the start error's text form.
  virtual Status<std::string> start_engine() = 0;
  virtual void set_start_error(std::string_view message) = 0;
  virtual StartStatus read_start_status() = 0;
};

// Called by the pipeline just before it first changes the package's runtime; its failure ends
// the run with that text.
using RuntimeChangeHook = std::function<Status<std::string>()>;

// Runs the installation of one package; the failure is its text.
using InstallPipeline = std::function<Status<std::string>(
    store::PackageProfile profile, bootwell::ProgressSink& sink, RuntimeChangeHook before_change)>;

inline constexpr std::chrono::milliseconds kModelPollInterval{700};
inline constexpr std::chrono::seconds kModelWaitLimit{240};

struct InstallRun {
  platform::shell::App app;
  bootwell::Reporter reporter;
  std::shared_ptr<InstallState> state;
  store::PackageProfile profile = store::PackageProfile::kCpu;
  InstallPipeline pipeline;
  std::shared_ptr<EngineStarter> engine;
  Clock* clock = &system_clock();
};

void run_package_install(InstallRun run);

// One of four German sentences for any technical error text, by the words it contains.
std::string setup_error_message(std::string_view error);

}  // namespace talvero::setup
