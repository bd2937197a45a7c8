/*
 * Acquires the single-instance claim and, when this process is the first, moves it into a shared
 * holder, through which code outside the gate can release it. The holder's methods lock one mutex,
 * so they may be called from different threads.
 */
#include "talvero/shell/instance_claim.h"

namespace talvero::shell {

void InstanceClaim::hold(platform::SingleInstance claim) {
  std::lock_guard lock(mu_);
  claim_.emplace(std::move(claim));
}

void InstanceClaim::release() {
  std::lock_guard lock(mu_);
  if (claim_) claim_->release();
}

bool InstanceClaim::held() const {
  std::lock_guard lock(mu_);
  return claim_.has_value();
}

namespace {

class ClaimGate : public platform::shell::InstanceGate {
 public:
  ClaimGate(std::shared_ptr<InstanceClaim> claim, platform::SingleInstanceOptions options)
      : claim_(std::move(claim)), options_(std::move(options)) {}

  Result<Outcome, std::string> acquire(
      const platform::SecondStart& self,
      std::function<void(platform::SecondStart)> on_second_start) override {
    auto acquired = platform::acquire_single_instance(options_, self, std::move(on_second_start));
    // Tested before the general error, so that a claim held elsewhere is an outcome the caller can
    // act on and not a failed start.
    if (!acquired && acquired.error().claim_held) return Outcome::kHeldElsewhere;
    if (!acquired) return err(std::move(acquired).error().message);
    if (!acquired->is_primary()) return Outcome::kHandedOver;
    // Moved out of the local result, which ends with this call, so the claim lasts as long as the
    // holder keeps it.
    claim_->hold(std::move(*acquired));
    return Outcome::kFirst;
  }

 private:
  std::shared_ptr<InstanceClaim> claim_;
  platform::SingleInstanceOptions options_;
};

}  // namespace

std::unique_ptr<platform::shell::InstanceGate> make_claim_gate(
    std::shared_ptr<InstanceClaim> claim, platform::SingleInstanceOptions options) {
  return std::make_unique<ClaimGate>(std::move(claim), std::move(options));
}

}  // namespace talvero::shell
