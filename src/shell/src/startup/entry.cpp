#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "talvero/context/app_context.h"
#include "talvero/engine/temp_file.h"
#include "talvero/platform/gtk_shell.h"
#include "talvero/platform/http.h"
#include "talvero/platform/process.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/shell/single_instance_addon.h"
#include "talvero/platform/shell/updater.h"
#include "talvero/platform/web_shell.h"
#include "talvero/shell/app.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/shell/instance_claim.h"
#include "talvero/shell/restart.h"
#include "talvero/shell/setup.h"
#include "talvero/shell/tray.h"
#include "talvero/store/data_folders.h"
#include "talvero/store/paths.h"

namespace talvero::shell {

namespace {

namespace pshell = platform::shell;

[[noreturn]] void end_process(int code) {
  // A paste text or a recording that a running dictation still holds would stay in /tmp.
  engine::remove_temp_files_in_use();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (tracker, engine) still run: no static destructors under their feet.
  std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  end_process(101);
}

// Whether a restart started this process; the marker is not handed on to children.
bool take_restart_marker() {
  const std::string name(kRestartedEnv);
  const char* value = std::getenv(name.c_str());
  bool restarted = value != nullptr && *value != '\0';
  ::unsetenv(name.c_str());
  return restarted;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// TALVERO_SHELL picks the backend: "gtk", or unset with a display, is the desktop's; "web", or
// unset without a display, the loopback one. A desktop that does not come up falls back to web.
// Every page loads at start, the one the start shows first: the main page, or with
// `--background` the overlay's. The others follow its first frames, since all pages run in one
// web process and would hold those up.
std::string first_page(const std::vector<std::string>& args) {
  return std::string(show_main_at_start(args) ? context::kMainWindow : context::kOverlayWindow);
}

std::unique_ptr<pshell::Backend> make_backend(const std::vector<std::string>& args) {
  const char* chosen_raw = std::getenv("TALVERO_SHELL");
  std::string_view chosen = chosen_raw != nullptr ? chosen_raw : "";
  const char* display = std::getenv("DISPLAY");
  bool has_display = display != nullptr && *display != '\0';
  if (chosen == "gtk" || (chosen.empty() && has_display)) {
    const char* inspector = std::getenv("TALVERO_WEB_INSPECTOR");
    // The website data stays in one place, so local storage survives restarts.
    pshell::GtkShellOptions options{store::local_root() / "webview",
                                    inspector != nullptr && std::string_view(inspector) == "1",
                                    first_page(args)};
    // The web process's extension is built and shipped beside the program.
    if (auto exe = platform::current_exe_path(); exe.ok()) {
      options.web_extensions_dir = exe->parent_path() / "web-extensions";
    }
    auto gtk = pshell::make_gtk_shell_backend(std::move(options));
    if (gtk) return std::move(*gtk);
    fmt::print(stderr, "[talvero] gtk shell unavailable: {}; using web\n", gtk.error());
  } else if (!chosen.empty() && chosen != "web") {
    fmt::print(stderr, "[talvero] shell backend {} is not built; using web\n", chosen);
  }
  auto port = pshell::web_shell_port_from_environment();
  if (!port) fail_start(fmt::format("error while running Talvero: {}", port.error()));
  return pshell::make_web_shell_backend({store::data_root(), *port, true});
}

}  // namespace

void run_app(int argc, char** argv) {
  platform::ignore_sigpipe();
  platform::http_global_init();
  const bool restarted = take_restart_marker();
  static SetupEnv env;
  for (int i = 0; i < argc; ++i) env.args.emplace_back(argv[i]);

  auto assets = std::make_shared<const context::EmbeddedAssets>(context::frontend_table());
  auto app_context = context::run_context_creation(assets);
  if (!app_context) {
    // The error's text is the whole line, its prefix included.
    fail_start(app_context.error().text());
  }

  // Before the instance claim and the web shell put their files in the data folder.
  (void)store::make_data_folders_private();
  auto claim = std::make_shared<InstanceClaim>();
  platform::SingleInstanceOptions instance;
  instance.identifier = app_context->identifier;
  instance.data_dir = store::data_root();
  if (restarted) instance.wait_for_release = kRestartClaimWait;

  pshell::Builder builder;
  builder.plugin(
      pshell::single_instance_addon({make_claim_gate(claim, std::move(instance)),
                                     [](pshell::App& app, std::vector<std::string> args,
                                        std::string cwd) { on_second_instance(app, args, cwd); },
                                     pshell::SecondStart{env.args, working_folder()}, nullptr}));
  builder.plugin(pshell::updater_addon());
  builder.setup([claim](pshell::App& app) -> pshell::ShellStatus {
    app.manage<InstanceClaim>(claim);
    return setup_app(app, env);
  });
  builder.invoke_handler(dispatch_command);

  auto application = builder.build(app_context->shell_config(), make_backend(env.args));
  if (!application) {
    fail_start(fmt::format("error while running Talvero: {}", application.error().message));
  }
  end_process(application->run());
}

}  // namespace talvero::shell
