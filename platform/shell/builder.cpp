/*
 * Collects add-ons, a setup hook and a command handler, and turns them into an Application around
 * one shared Core. Building initializes the add-ons first and starts the backend last; the setup
 * hook waits until run().
 */
#include "talvero/platform/shell/builder.h"

#include <fmt/format.h>

#include "shell/core.h"

namespace talvero::platform::shell {

Application::Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() {
  // A moved-from Application has no core. Otherwise release() drops handlers and values that may
  // themselves hold the core and so keep it alive.
  if (core_) core_->release();
}

App Application::handle() const { return App(core_); }

int Application::run() { return core_->run(); }

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<Application, ShellError> Builder::build(ShellConfig config,
                                               std::unique_ptr<Backend> backend) {
  if (!backend) return err(ShellError{"no shell backend"});
  // The handler and hook are moved out, so a Builder serves for one build.
  auto core = std::make_shared<detail::Core>(std::move(config), std::move(backend),
                                             std::move(handler_), std::move(setup_));
  // Created before anything can fail, so that its destructor releases the core on the early
  // returns below.
  Application application(core);
  App app = application.handle();
  // Add-ons start in the order they were added, and the first failure ends the build before the
  // backend starts.
  for (auto& p : plugins_) {
    auto ready = p->initialize(app);
    if (!ready) {
      return err(ShellError{fmt::format("add-on {} failed: {}", p->name(), ready.error().message)});
    }
  }
  core->keep_plugins(std::move(plugins_));
  auto started = core->start_backend();
  if (!started) return err(std::move(started).error());
  return application;
}

}  // namespace talvero::platform::shell
