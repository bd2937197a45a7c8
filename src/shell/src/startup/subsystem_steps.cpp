/*
 * Connects the setup sequence to the engine and the updater, turns their errors into text and
 * hands long-lived objects to the application as managed state. The correction state has to be
 * managed before the runtime starts, because the start looks it up there. Both update steps take
 * the public key from the application's configuration and use the same folder for ready updates,
 * so what the check stages can be picked up by a later start.
 */
#include "talvero/shell/subsystem_steps.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "engine/shell_runtime_host.h"
#include "talvero/context/app_context.h"
#include "talvero/engine/audio/mic_monitor.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_parts.h"
#include "talvero/engine/runtime/runtime_start.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/engine/temp_file.h"
#include "talvero/platform/process.h"
#include "talvero/platform/shell/updater.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/setup/update/staged_update.h"
#include "talvero/setup/update/update_check.h"
#include "talvero/shell/restart.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

namespace {

class ProgramSubsystems : public SubsystemSteps {
 public:
  Result<std::size_t, std::string> claim_temp_folder() override {
    auto claimed = engine::claim_temp_folder();
    if (!claimed) return err(std::move(claimed).error());
    return claimed->removed_files;
  }
  void install_staged_update(const App& app, const std::vector<std::string>& args) override {
    auto key = platform::shell::updater_public_key(app.config());
    auto exe = platform::current_exe_path();
    // Without the key or the program's own path no update is attempted, and the start goes on with
    // the running version.
    if (!key || !exe) {
      store::write_log_line("update", fmt::format("staged update not looked at: {}",
                                                  !key ? key.error().text() : exe.error().text()));
      return;
    }
    setup::StagedUpdateOptions options;
    options.ready_dir = store::update_ready_dir();
    options.marker = store::update_attempt_marker_path();
    options.running_version = app.config().version;
    options.key = *key;
    // Drops the program's own name: {"talvero", "--background"} becomes {"--background"}. The test
    // for empty keeps begin() + 1 within the vector.
    if (!args.empty()) options.own_args.assign(args.begin() + 1, args.end());
    options.install_dir = exe->parent_path();
    // The relaunched program waits for this instance's single-instance claim to go, as after a
    // restart, instead of handing its start over to an instance that is about to end.
    options.env_add = {{std::string(kRestartedEnv), "1"}};
    options.end_process = setup::end_process_for_installer;
    setup::install_staged_update(options);
  }
  void run_update_check(App app) override {
    auto key = platform::shell::updater_public_key(app.config());
    if (!key) {
      store::write_log_line("update", fmt::format("updater unavailable: {}", key.error().text()));
      return;
    }
    setup::UpdateCheckOptions options;
    options.build_names_update_host = setup::names_real_host(context::update_host());
    options.ready_dir = store::update_ready_dir();
    options.key = *key;
    // The updater is built when the check asks for it, with the timeout the check passes in.
    options.build_updater = [app](std::chrono::milliseconds timeout) {
      return platform::shell::build_updater(app, timeout);
    };
    // Blocks the calling thread until the check is through, so the reference to options stays
    // valid, and the caller has to give it a thread of its own.
    app.async_runtime().block_on([&options] { setup::check_and_stage_update(options); });
  }

  void manage_mic_monitor(const App& app) override {
    app.manage<engine::MicMonitor>(std::make_shared<engine::MicMonitor>());
  }

  Status<std::string> manage_correction_state(const App& app) override {
    auto state = std::make_shared<engine::CorrectionState>();
    auto loaded = engine::refresh_learned_rules(*state);
    // Managed even when the loading failed, so that the engine can start without learned rules;
    // the error is still returned for the log.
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
    auto started =
        engine::start_runtime(host, std::move(corrections), engine::program_dictation_parts(*host));
    if (!started) return err(started.error().text());
    // Managed only after a successful start, so a failed one adds no runtime context to the
    // application.
    app.manage<engine::RuntimeContext>(std::move(started).value());
    return Unit{};
  }
};

}  // namespace

SubsystemSteps& program_subsystems() {
  // One object for the whole process, made on first use, so the update check's thread can keep its
  // reference after setup has returned.
  static ProgramSubsystems steps;
  return steps;
}

}  // namespace talvero::shell
