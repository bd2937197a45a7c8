// The setup subsystem's commands in the dispatcher's table: the package choice, the install
// status, the PC check and the diagnostics upload.
#include <fmt/format.h>

#include "command_table.h"
#include "talvero/setup/diagnostics/upload.h"
#include "talvero/setup/install/install_state.h"
#include "talvero/setup/install/package_commands.h"
#include "talvero/setup/probe/system_profile.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

namespace {

// nvidia-smi may take up to its limit: the profile is answered from a task, so no window waits.
void system_profile(Invocation& c) {
  auto responder = c.responder();
  auto started = c.app().async_runtime().spawn(
      [responder] { responder.resolve(setup::probe::system_profile()); });
  if (!started) responder.resolve(setup::probe::system_profile());
}

// The upload takes up to 30 s: a task answers it, and the archive is built and sent on a thread
// for blocking work, which the task only waits for.
void diagnostics_send_bundle(Invocation& c) {
  auto responder = c.responder();
  auto fail = [responder](const std::string& why) {
    store::write_log_line("diagnose", fmt::format("send task failed: {}", why));
    responder.reject(Json("Diagnose konnte nicht gesendet werden."));
  };
  platform::shell::App app = c.app();
  auto started = app.async_runtime().spawn([app, responder, fail] {
    auto work = app.async_runtime().spawn_blocking([] {
      return setup::diagnostics::send_diagnostics(store::data_root(), store::local_root(),
                                                  setup::report_base());
    });
    if (!work) return fail(work.error());
    try {
      auto sent = work->get();
      if (sent) {
        responder.resolve(nullptr);
      } else {
        responder.reject(Json(sent.error()));
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  if (!started) fail(started.error());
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
      {"diagnostics_send_bundle", diagnostics_send_bundle},
  });
}

}  // namespace talvero::shell
