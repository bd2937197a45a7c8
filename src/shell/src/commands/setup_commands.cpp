// The setup subsystem's commands in the dispatcher's table: the package choice, the install
// start and status, the PC check, the install report's resend and the diagnostics upload.
#include <fmt/format.h>

#include <functional>

#include "command_table.h"
#include "engine/install_engine.h"
#include "talvero/setup/diagnostics/upload.h"
#include "talvero/setup/install/install_start.h"
#include "talvero/setup/install/install_state.h"
#include "talvero/setup/install/package_commands.h"
#include "talvero/setup/probe/system_profile.h"
#include "talvero/setup/report/device_profile.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/setup/report/send_details.h"
#include "talvero/shell/subsystem_steps.h"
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

// A send waits for the network (and the device profile for nvidia-smi): it runs on a thread for
// blocking work and a task answers with its outcome, null or its text, so no window waits.
void answer_send_off_loop(Invocation& c, std::string tag,
                          std::function<Status<std::string>()> send) {
  auto responder = c.responder();
  auto fail = [responder, tag](const std::string& why) {
    store::write_log_line(tag, fmt::format("send task failed: {}", why));
    responder.reject(Json("Diagnose konnte nicht gesendet werden."));
  };
  platform::shell::App app = c.app();
  auto started = app.async_runtime().spawn([app, responder, fail, send = std::move(send)] {
    auto work = app.async_runtime().spawn_blocking(send);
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

// The checks and the Reporter's start run here; the installation runs on its own thread.
void package_install_start(Invocation& c) {
  std::shared_ptr<setup::InstallState> state;
  std::string profile;
  if (!take(c, c.state<setup::InstallState>("state"), state) ||
      !take(c, c.text_arg("profile"), profile)) {
    return;
  }
  platform::shell::App app = c.app();
  answer(c, setup::package_install_start(
                setup::install_start_with_system(
                    std::move(state), app, make_install_engine_starter(app, program_subsystems())),
                profile));
}

void diagnostics_send_bundle(Invocation& c) {
  answer_send_off_loop(c, "diagnose", [] {
    return setup::diagnostics::send_diagnostics(store::data_root(), store::local_root(),
                                                setup::report_base());
  });
}

void package_install_send_details(Invocation& c) {
  answer_send_off_loop(c, "quality", [] {
    return setup::send_install_details(setup::report_endpoint(),
                                       [] { return setup::fill_device_profile(); });
  });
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
      {"package_install_start", package_install_start},
      {"diagnostics_send_bundle", diagnostics_send_bundle},
      {"package_install_send_details", package_install_send_details},
  });
}

}  // namespace talvero::shell
