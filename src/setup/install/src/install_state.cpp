/*
 * Holds the progress record of an install behind one lock, handing out whole copies and applying
 * changes in place, and turns a copy into the JSON status answer.
 */
#include "talvero/setup/install/install_state.h"

namespace talvero::setup {

InstallState::Fields InstallState::snapshot() const {
  std::lock_guard lock(mu_);
  return fields_;
}

// `change` runs with the lock held, so it should be short and must not call back into this state.
void InstallState::update(const std::function<void(Fields&)>& change) {
  std::lock_guard lock(mu_);
  change(fields_);
}

bool InstallState::running() const {
  std::lock_guard lock(mu_);
  return fields_.running;
}

Json package_install_status(const InstallState& state) {
  // The JSON is built from the copy, outside the lock.
  InstallState::Fields f = state.snapshot();
  // An unset field becomes an explicit null, so every key is present in each answer.
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json j = Json::object();
  j["running"] = f.running;
  j["profile"] = or_null(f.profile);
  j["lastProgress"] = or_null(f.last_progress);
  j["error"] = or_null(f.error);
  j["done"] = f.done;
  j["startedAtMs"] = or_null(f.started_at_ms);
  return j;
}

}  // namespace talvero::setup
