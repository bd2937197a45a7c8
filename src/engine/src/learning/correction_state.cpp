/*
 * Guards the last text and the learned rules with separate locks; the getters here return copies,
 * so their callers hold no reference into the shared state.
 */
#include "talvero/engine/learning/correction_state.h"

#include <utility>

namespace talvero::engine {

std::optional<std::string> CorrectionState::read_last_text() const {
  std::lock_guard lock(last_text_mu_);
  return last_text_;
}

void CorrectionState::store_last_text(std::string text) {
  std::lock_guard lock(last_text_mu_);
  last_text_ = std::move(text);
}

LearnedRules CorrectionState::rules() const {
  std::shared_lock lock(rules_mu_);
  return rules_;
}

void CorrectionState::replace_rules(LearnedRules rules) {
  std::unique_lock lock(rules_mu_);
  // A constant-time swap keeps the exclusive lock short.
  rules_.swap(rules);
  lock.unlock();
  // The old map is freed here, outside the lock.
}

}  // namespace talvero::engine
