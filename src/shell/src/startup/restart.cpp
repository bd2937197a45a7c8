/*
 * Starts a second copy of the program with --show-main and then asks this one to exit. Nothing is
 * given up until the new process has started, so a failure leaves this instance running and
 * returns a message for the user.
 */
#include "talvero/shell/restart.h"

#include <fmt/format.h>

#include "talvero/shell/instance_claim.h"
#include "talvero/shell/tray.h"

namespace talvero::shell {

store::CommandResult app_restart(const App& app, platform::ProcessSpawner& spawner,
                                 const ExePathSource& exe_path) {
  auto exe = exe_path();
  if (!exe) {
    return err(
        Json(fmt::format("Talvero konnte den Neustart nicht vorbereiten: {}", exe.error().text())));
  }
  platform::Command command;
  command.program = exe->string();
  command.args = {"--show-main"};
  command.env_add = {{std::string(kRestartedEnv), "1"}};
  // A start inside the job would die with this instance, which is no restart at all.
  if (auto started = spawner.spawn_detached(command); !started) {
    return err(
        Json(fmt::format("Talvero konnte nicht neu gestartet werden: {}", started.error().text())));
  }
  // Released before the exit, so that the new process need not wait for this one to end.
  if (auto claim = app.state<InstanceClaim>()) claim->release();
  request_app_exit(app);
  return Json(nullptr);
}

}  // namespace talvero::shell
