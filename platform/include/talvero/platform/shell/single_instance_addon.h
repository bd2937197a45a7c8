// The single-instance add-on: one running instance per application identifier and user.
//
// At initialisation the add-on asks its gate for the instance lock. The first instance keeps it
// and from then on receives every later start's arguments and working folder, which reach the
// callback on the event-loop thread. A later start hands its own arguments and working folder
// to the first and ends the process with exit code 0, before any window or setup hook runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/single_instance.h"

namespace talvero::platform::shell {

using SecondStart = platform::SecondStart;

// The lock and hand-over the add-on stands on.
class InstanceGate {
 public:
  virtual ~InstanceGate() = default;
  enum class Outcome { kFirst, kHandedOver, kHeldElsewhere };
  // kFirst: this process holds the lock; `on_second_start` is then called (on any thread) for
  // each later start. kHandedOver: another instance runs and has received `self`.
  // kHeldElsewhere: another live instance holds the lock but did not take `self` in time.
  virtual Result<Outcome, std::string> acquire(
      const SecondStart& self, std::function<void(SecondStart)> on_second_start) = 0;
};

using SecondStartCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::unique_ptr<InstanceGate> gate;
  SecondStartCallback callback;
  SecondStart self;  // this process's arguments and working folder
  // How a handed-over start ends; std::exit by default, replaceable in tests.
  std::function<void(int)> exit = nullptr;
};

// The gate of the platform's single-instance claim (single_instance.h): keyed on `identifier`,
// in `data_dir`. The claim is held until the gate is destroyed.
std::unique_ptr<InstanceGate> make_instance_gate(
    std::string identifier, std::filesystem::path data_dir,
    std::chrono::milliseconds wait_for_release = std::chrono::milliseconds(0));

// The add-on's name is "single-instance". When the gate fails, the failure goes to stderr and
// this process runs as the first instance; when another instance holds the lock without
// answering, a line goes to stderr and the process ends with exit code 1.
std::unique_ptr<Plugin> single_instance_addon(SingleInstanceOptions options);

}  // namespace talvero::platform::shell
