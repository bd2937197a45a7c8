// Builder and Application: how the program entry puts the application together and runs it.
//
// Add-ons are initialised in registration order during `build`, before the windows exist; an
// add-on may end the process there (the single-instance add-on does on a second start). Then
// the backend starts and creates the configured windows, hidden. `run` calls the setup hook
// once on the calling (main) thread, runs the event loop there until an exit request, shuts the
// backend down and returns the requested exit code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/backend.h"
#include "talvero/platform/shell/config.h"
#include "talvero/platform/shell/invoke.h"

namespace talvero::platform::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual ShellStatus initialize(App& app) = 0;
};

using SetupHook = std::function<ShellStatus(App&)>;

class Application {
 public:
  explicit Application(std::shared_ptr<detail::Core> core);
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  App handle() const;
  // Returns the exit code of the exit request; 1 when the setup hook failed.
  int run();

 private:
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Fails with the failing add-on's or the backend's error.
  Result<Application, ShellError> build(ShellConfig config, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace talvero::platform::shell
