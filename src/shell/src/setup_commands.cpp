// The setup subsystem's commands in the dispatcher's table: the package choice, the install
// status and the PC check.
#include "command_table.h"
#include "talvero/setup/install/install_state.h"
#include "talvero/setup/install/package_commands.h"
#include "talvero/setup/probe/system_profile.h"

namespace talvero::shell {

namespace {

// nvidia-smi may take up to its limit: the profile is answered from a task, so no window waits.
void system_profile(Invocation& c) {
  auto responder = c.responder();
  auto started = c.app().async_runtime().spawn(
      [responder] { responder.resolve(setup::probe::system_profile()); });
  if (!started) responder.resolve(setup::probe::system_profile());
}

}  // namespace

void add_setup_commands(CommandTable& table) {
  table.insert({
      {"package_state_load",
       [](Invocation& c) { answer(c, setup::install::package_state_load()); }},
      {"package_activate",
       [](Invocation& c) {
         std::string profile;
         if (!take(c, c.text_arg("profile"), profile)) return;
         answer(c, setup::install::package_activate(profile));
       }},
      {"package_download_totals",
       [](Invocation& c) { answer(c, setup::install::package_download_totals()); }},
      {"system_profile", system_profile},
      {"package_install_status",
       [](Invocation& c) {
         std::shared_ptr<setup::InstallState> state;
         if (!take(c, c.state<setup::InstallState>("state"), state)) return;
         c.resolve(setup::package_install_status(*state));
       }},
  });
}

}  // namespace talvero::shell
