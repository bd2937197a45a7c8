// FakeShellApp: a built application on the FakeShell backend with one hidden main window
// ("main", index.html), for tests and benches of code that sends events or answers commands.
// The fake records the events; `app()` is the handle the code under test takes.
#pragma once

#include <optional>

#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"

namespace talvero::platform::shell {

struct FakeShellApp {
  // With a command handler, page calls through `fake.invoke` reach it.
  explicit FakeShellApp(std::optional<CommandHandler> handler = std::nullopt);

  App app() { return application->handle(); }

  FakeShell fake;
  std::optional<Application> application;
};

}  // namespace talvero::platform::shell
