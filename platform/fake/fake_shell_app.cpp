/*
 * Builds a ready application on the fake backend with one hidden window, "main", and installs the
 * caller's command handler only if one was given.
 */
#include "talvero/platform/fake_shell_app.h"

#include <utility>

namespace talvero::platform::shell {

FakeShellApp::FakeShellApp(std::optional<CommandHandler> handler) {
  ShellConfig config;
  config.identifier = "app.talvero.test";
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.visible = false;
  config.windows.push_back(std::move(main));
  Builder builder;
  if (handler) builder.invoke_handler(std::move(*handler));
  application.emplace(builder.build(std::move(config), fake.backend()).value());
}

}  // namespace talvero::platform::shell
