/*
 * Stands in for a key reservation service: it remembers the combinations asked for and answers
 * with success or a preset refusal.
 */
#include "talvero/platform/fake_key_grab.h"

namespace talvero::platform {

Status<std::string> FakeKeyGrab::reserve(const KeyCombination& keys) {
  std::lock_guard lock(mu_);
  // Recorded before the refusal check, so reserved() and history() include refused requests too.
  history_.push_back(keys);
  if (!refusal_.empty()) return err(refusal_);
  return Unit{};
}

void FakeKeyGrab::refuse(std::string why) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(why);
}

KeyCombination FakeKeyGrab::reserved() const {
  std::lock_guard lock(mu_);
  return history_.empty() ? KeyCombination{} : history_.back();
}

std::vector<KeyCombination> FakeKeyGrab::history() const {
  std::lock_guard lock(mu_);
  return history_;
}

}  // namespace talvero::platform
