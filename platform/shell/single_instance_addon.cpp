/*
 * Runs a gate at start-up that decides whether this process is the first instance. The first one
 * keeps running and receives later starts as tasks on its event loop; a later one exits during
 * initialisation. The options, with the gate in them, live as long as the add-on.
 */
#include "talvero/platform/shell/single_instance_addon.h"

#include <cstdio>
#include <cstdlib>

namespace talvero::platform::shell {

namespace {

class SingleInstanceAddon : public Plugin {
 public:
  explicit SingleInstanceAddon(SingleInstanceOptions options) : options_(std::move(options)) {
    // The exit function can be replaced, so a caller can observe the code without ending the
    // process.
    if (!options_.exit) options_.exit = [](int code) { std::exit(code); };
  }

  std::string name() const override { return "single-instance"; }

  ShellStatus initialize(App& app) override {
    if (!options_.gate) return Unit{};
    // Copied so that the closures handed to the gate do not refer to the add-on.
    auto callback = options_.callback;
    // The gate calls from its own thread; the program's callback runs on the event loop.
    auto outcome = options_.gate->acquire(options_.self, [app, callback](SecondStart start) {
      if (!callback) return;
      // The start is moved into the task, because the gate's call may be over before the loop runs
      // it.
      app.run_on_main([app, callback, start = std::move(start)]() mutable {
        callback(app, std::move(start.args), std::move(start.cwd));
      });
    });
    // A gate that fails is reported but does not stop the program, which then runs without this
    // check.
    if (!outcome) {
      std::fprintf(stderr, "[single-instance] %s\n", outcome.error().c_str());
      return Unit{};
    }
    if (*outcome == InstanceGate::Outcome::kHandedOver) options_.exit(0);
    if (*outcome == InstanceGate::Outcome::kHeldElsewhere) {
      std::fprintf(stderr,
                   "[single-instance] another instance is running but did not answer; not "
                   "starting a second one\n");
      options_.exit(1);
    }
    return Unit{};
  }

 private:
  SingleInstanceOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_addon(SingleInstanceOptions options) {
  return std::make_unique<SingleInstanceAddon>(std::move(options));
}

}  // namespace talvero::platform::shell
