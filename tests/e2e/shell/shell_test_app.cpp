// A talvero-like program on the web shell, for the shell's end-to-end tests: the application
// context with a fixture front end, the single-instance add-on, a tray, and a few commands:
//   echo {..}                    answers {"args", "window"}
//   touch {"name"}               creates <data_root>/touched-<name>
//   emit_later {"event", "payload"}  answers, then emits the event from another thread
//   quit                         asks the shell to exit with 0
// Later starts are logged to <data_root>/second-starts.log and bring the main window forward.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "talvero/context/app_context.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/shell/single_instance_addon.h"
#include "talvero/platform/web_shell.h"

namespace talvero::context {
// Declared by hand, so the signature and namespace must stay in step with the definition.
EmbeddedTable shell_fixture_table();
}

namespace {

namespace shell = talvero::platform::shell;
using talvero::Json;

// Set once in main before the shell is built; the `touch` command and the second-start callback
// build their paths from it.
std::filesystem::path g_root;

// Does nothing when there is no main window. The three results are dropped, so a step that fails
// does not stop the next one.
void bring_main_to_front(shell::App& app) {
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

// Returns true for a command it knows, and by then the call has been resolved or rejected, bad
// arguments included. False means the command is unknown and the call is still unanswered.
bool handle(shell::Invocation& call) {
  const std::string& cmd = call.command();
  if (cmd == "echo") {
    call.resolve(Json{{"args", call.args()}, {"window", call.window_label()}});
  } else if (cmd == "touch") {
    auto name = call.text_arg("name");
    if (!name) {
      call.reject_with(name.error());
      return true;
    }
    // The temporary stream is closed at the end of this statement, so the file is written before
    // the caller gets its answer.
    std::ofstream(g_root / ("touched-" + *name)) << "x";
    call.resolve(true);
  } else if (cmd == "emit_later") {
    auto event = call.text_arg("event");
    auto payload = call.json_arg("payload");
    if (!event || !payload) {
      call.reject(Json("emit_later needs event and payload"));
      return true;
    }
    // Answers before the task is spawned, so the emit cannot come ahead of the resolve. The task
    // holds its own copies of the app, event and payload because it may run after this function
    // has returned.
    call.resolve(nullptr);
    shell::App app = call.app();
    (void)app.async_runtime().spawn([app, e = *event, p = *payload] { (void)app.emit(e, p); });
  } else if (cmd == "quit") {
    call.app().request_exit(0);
    call.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("TALVERO_DATA_ROOT");
  // An unset and an empty variable are treated alike. This ends with 2, while the later startup
  // failures end with 101.
  if (!root || !*root) {
    std::fprintf(stderr, "TALVERO_DATA_ROOT is not set\n");
    return 2;
  }
  g_root = root;
  auto port = shell::web_shell_port_from_environment();
  if (!port) {
    std::fprintf(stderr, "error while running Talvero: %s\n", port.error().c_str());
    return 101;
  }
  auto assets = std::make_shared<const talvero::context::EmbeddedAssets>(
      talvero::context::shell_fixture_table());
  auto context = talvero::context::run_context_creation(assets);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 101;
  }

  // Describes this start itself: its full argument list, with the program name first, and its
  // working directory.
  shell::SecondStart self;
  for (int i = 0; i < argc; ++i) self.args.emplace_back(argv[i]);
  self.cwd = std::filesystem::current_path().string();

  shell::Builder builder;
  builder.plugin(shell::single_instance_addon(
      {shell::make_instance_gate(context->identifier, g_root),
       [](shell::App& app, std::vector<std::string> args, std::string cwd) {
         // Opened for appending on each call, so earlier lines stay. With cwd `/tmp` and args
         // `app` and `--background`, the line is `/tmp app --background`.
         std::ofstream log(g_root / "second-starts.log", std::ios::app);
         log << cwd;
         for (const auto& a : args) log << ' ' << a;
         log << '\n';
         bring_main_to_front(app);
       },
       self, nullptr}));
  builder.setup([](shell::App& app) -> shell::ShellStatus {
    shell::TrayConfig tray;
    tray.id = "main";
    tray.tooltip = "Talvero";
    tray.icon = app.config().default_window_icon;
    tray.menu = {shell::MenuItem::item("show-main", "Hauptfenster anzeigen"),
                 shell::MenuItem::item("hide-main", "Minimieren"),
                 shell::MenuItem::separator_item(), shell::MenuItem::item("quit-app", "Beenden")};
    tray.menu_on_left_click = false;
    // The ids must match those given to `tray.menu` above; another id does nothing. The app comes
    // in as a parameter, so the handler captures nothing.
    tray.on_menu_event = [](shell::App& a, const std::string& id) {
      if (id == "quit-app") a.request_exit(0);
      if (id == "show-main") bring_main_to_front(a);
      if (id == "hide-main") {
        if (auto main = a.get_window("main")) (void)main->hide();
      }
    };
    (void)app.create_tray(std::move(tray));
    // Setup reports success even if the tray could not be created, as that result is dropped.
    return talvero::Unit{};
  });
  builder.invoke_handler(handle);
  auto app =
      builder.build(context->shell_config(), shell::make_web_shell_backend({g_root, *port, true}));
  if (!app) {
    std::fprintf(stderr, "error while running Talvero: %s\n", app.error().message.c_str());
    return 101;
  }
  // The value run returns becomes the process's exit code, which ShellProcess::wait_exit reads on
  // the test's side.
  return app->run();
}
