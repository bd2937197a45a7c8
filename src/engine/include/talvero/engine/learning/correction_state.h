// CorrectionState: what the dictation and the correction window share, one per process. It
// holds the last dictated text and the learned rules, word replacements from the lower-case
// form of a dictated word to a vocabulary word spelled as in the vocabulary.
//
// Locks: the last text under its own mutex, held only to copy or replace it; the rules under a
// read-write lock, read for one whole text and replaced whole. Rebuilds of the rules also hold
// the rebuild mutex from their first file read to their swap, so they run one after another
// and the last swap is always that of a rebuild that read the newest files. The data-file lock
// is never held together with any of these.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace talvero::engine {

using LearnedRules = std::unordered_map<std::string, std::string>;

class CorrectionState {
 public:
  std::optional<std::string> read_last_text() const;
  void store_last_text(std::string text);

  // Calls fn(const LearnedRules&) under the read lock and returns what it returns.
  template <typename Fn>
  auto with_rules(Fn&& fn) const {
    std::shared_lock lock(rules_mu_);
    return fn(static_cast<const LearnedRules&>(rules_));
  }
  LearnedRules rules() const;
  void replace_rules(LearnedRules rules);

  // Held by `refresh_learned_rules` for its whole run.
  std::mutex& rebuild_mutex() { return rebuild_mu_; }
  // Called by `refresh_learned_rules` between its reads and its swap, where a test holds a
  // rebuild that read old files; set before any rebuild runs.
  std::function<void()> after_rebuild_read;

 private:
  mutable std::mutex last_text_mu_;
  std::optional<std::string> last_text_;
  mutable std::shared_mutex rules_mu_;
  LearnedRules rules_;
  std::mutex rebuild_mu_;
};

}  // namespace talvero::engine
