/*
 * Adapts the platform's single-instance claim to the InstanceGate interface, reducing its result
 * to first, handed over or held elsewhere. The gate stores the claim it obtains, so the claim
 * lives as long as the gate.
 */
#include <optional>

#include "talvero/platform/shell/single_instance_addon.h"

namespace talvero::platform::shell {

namespace {

class PlatformInstanceGate : public InstanceGate {
 public:
  PlatformInstanceGate(std::string identifier, std::filesystem::path data_dir,
                       std::chrono::milliseconds wait_for_release)
      : options_{std::move(identifier), std::move(data_dir), wait_for_release} {}

  Result<Outcome, std::string> acquire(const SecondStart& self,
                                       std::function<void(SecondStart)> on_second) override {
    auto claim = acquire_single_instance(options_, self, std::move(on_second));
    // A claim held by another process is an outcome for the caller to act on, not an error, so it
    // has to be picked out before the general failure below.
    if (!claim && claim.error().claim_held) return Outcome::kHeldElsewhere;
    if (!claim) return err(std::move(claim).error().message);
    // Read before the move on the next line, which leaves `claim` in a moved-from state.
    bool primary = claim->is_primary();
    // Stored for a handed-over start as well as for a first one.
    claim_.emplace(std::move(*claim));
    return primary ? Outcome::kFirst : Outcome::kHandedOver;
  }

 private:
  platform::SingleInstanceOptions options_;
  std::optional<SingleInstance> claim_;
};

}  // namespace

std::unique_ptr<InstanceGate> make_instance_gate(std::string identifier,
                                                 std::filesystem::path data_dir,
                                                 std::chrono::milliseconds wait_for_release) {
  return std::make_unique<PlatformInstanceGate>(std::move(identifier), std::move(data_dir),
                                                wait_for_release);
}

}  // namespace talvero::platform::shell
