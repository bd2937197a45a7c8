// This process's single-instance claim, kept where the restart can let go of it before the
// process ends, so that the new instance can take it over at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "talvero/platform/shell/single_instance_addon.h"
#include "talvero/platform/single_instance.h"

namespace talvero::shell {

class InstanceClaim {
 public:
  void hold(platform::SingleInstance claim);
  // Lets go of a held claim; idempotent.
  void release();
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::optional<platform::SingleInstance> claim_;
};

// The single-instance add-on's gate on the platform's claim (platform/single_instance.h); the
// primary's claim goes into `claim`.
std::unique_ptr<platform::shell::InstanceGate> make_claim_gate(
    std::shared_ptr<InstanceClaim> claim, platform::SingleInstanceOptions options);

}  // namespace talvero::shell
