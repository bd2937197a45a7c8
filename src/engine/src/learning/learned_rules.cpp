/*
 * Learns from corrected dictation and applies the result to text. learn_from_correction adds new
 * long words to the profile's vocabulary; refresh_learned_rules combines the logged corrections
 * with that vocabulary into a map from lower-case dictated word to vocabulary spelling and swaps
 * it into CorrectionState, where apply_learned_rules looks words up. Newly logged corrections and
 * newly learned words therefore change no text until the next refresh.
 */
#include "talvero/engine/learning/learned_rules.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/learning/corrections.h"
#include "talvero/engine/learning/profile.h"
#include "talvero/engine/learning/words.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::engine {
namespace {

// Counted in Unicode characters, not bytes: "Über" has 4 and passes, "äöü" has 3 and is short
// although it takes six bytes.
constexpr std::size_t kMinWordChars = 4;
constexpr std::size_t kMaxRuleEdits = 2;

bool is_short(std::string_view word) { return text::scalar_count(word) < kMinWordChars; }

// The words of `corrected` worth learning: long enough, new against `original`, each once.
std::vector<std::string> learning_candidates(std::string_view original,
                                             std::string_view corrected) {
  std::unordered_set<std::string> known;
  for (const std::string& w : split_words(original)) known.insert(lower_case(w));
  std::vector<std::string> candidates;
  for (std::string& w : split_words(corrected)) {
    if (is_short(w)) continue;
    // The set starts with the original's words and grows with the accepted ones, so one failed
    // insert covers both a word already dictated and a repeat in another case.
    if (known.insert(lower_case(w)).second) candidates.push_back(std::move(w));
  }
  return candidates;
}

// The one word the correction changed, as (dictated, corrected); nothing unless exactly one.
std::optional<std::pair<std::string, std::string>> single_changed_word(const RawCorrection& c) {
  std::vector<std::string> o = split_words(c.original);
  std::vector<std::string> n = split_words(c.corrected);
  if (o.size() != n.size()) return std::nullopt;
  std::optional<std::size_t> changed;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (!words_differ(o[i], n[i])) continue;
    if (changed) return std::nullopt;
    changed = i;
  }
  if (!changed) return std::nullopt;
  return std::pair{std::move(o[*changed]), std::move(n[*changed])};
}

// Walks the corrections in log order. "ich nutze Kubernetis gern" corrected to "ich nutze
// Kubernetes gern" gives kubernetis → Kubernetes, provided the vocabulary has that word.
LearnedRules build_rules(const std::vector<RawCorrection>& corrections,
                         const std::vector<std::string>& vocabulary) {
  // Of entries with the same lower-case form the last one wins.
  std::unordered_map<std::string, std::string> spelled;
  for (const std::string& word : vocabulary) spelled[lower_case(word)] = word;

  LearnedRules rules;
  std::unordered_set<std::string> conflicts;
  for (const RawCorrection& c : corrections) {
    auto pair = single_changed_word(c);
    if (!pair || is_short(pair->first) || is_short(pair->second)) continue;
    std::string from = lower_case(pair->first);
    std::string to = lower_case(pair->second);
    if (edit_distance(from, to, kMaxRuleEdits) > kMaxRuleEdits) continue;
    // A vocabulary word is never rewritten into another one, and a word with conflicting targets
    // stays without a rule.
    if (spelled.count(from) || conflicts.count(from)) continue;
    auto target = spelled.find(to);
    if (target == spelled.end()) continue;
    auto [rule, inserted] = rules.try_emplace(from, target->second);
    if (!inserted && !text::equals_ignore_ascii_case(rule->second, target->second)) {
      // Remembering the word keeps a later correction from bringing the rule back: Postgress to
      // Postgres, to Postgrex, then to Postgres again ends with no rule.
      rules.erase(rule);
      conflicts.insert(std::move(from));
    }
  }
  return rules;
}

}  // namespace

Result<std::vector<std::string>, std::string> learn_from_correction(std::string_view original,
                                                                    std::string_view corrected) {
  std::vector<std::string> candidates = learning_candidates(original, corrected);
  // Leaves before the lock and the files are touched, so a correction without candidates never
  // creates a profile.
  if (candidates.empty()) return std::vector<std::string>{};

  // Held from load to save, so a change made under the same lock can't slip in between and be
  // overwritten.
  std::lock_guard lock(store::data_file_lock());
  const auto path = store::profile_path();
  auto loaded = load_profile(path);
  if (!loaded) {
    // Saving now would replace the user's profile with one that holds only these words.
    std::string error = loaded.error().text();
    log_stderr(fmt::format("[correction] profile could not be read, nothing learned: {}", error));
    return err(std::move(error));
  }
  RawProfile profile = loaded->value_or(RawProfile{.version = 1});
  if (!profile.vocabulary) profile.vocabulary.emplace();
  std::vector<std::string>& vocabulary = *profile.vocabulary;

  std::unordered_set<std::string> in_vocabulary;
  for (const std::string& word : vocabulary) in_vocabulary.insert(lower_case(word));
  std::vector<std::string> learned;
  for (std::string& c : candidates) {
    if (!in_vocabulary.insert(lower_case(c)).second) continue;
    // Copy first, move second: the other order would put a moved-from string into the vocabulary.
    vocabulary.push_back(c);
    learned.push_back(std::move(c));
  }

  if (auto saved = save_profile(path, profile); !saved) {
    std::string error = saved.error().text();
    log_stderr(fmt::format("[correction] profile save failed: {}", error));
    // Words already in the vocabulary are stored; only new ones are lost.
    if (!learned.empty()) return err(std::move(error));
  }
  return learned;
}

// The mutex spans both reads and the swap, so a rebuild that read older files can't overwrite the
// rules of a newer one. Both error returns come before replace_rules and leave the old rules in
// force.
Status<std::string> refresh_learned_rules(CorrectionState& state) {
  std::lock_guard rebuild(state.rebuild_mutex());
  auto corrections = read_corrections(store::corrections_path());
  if (!corrections) return err(corrections.error().text());
  auto profile = load_profile(store::profile_path());
  if (!profile) return err(profile.error().text());
  std::vector<std::string> vocabulary;
  if (*profile && (*profile)->vocabulary) vocabulary = std::move(*(*profile)->vocabulary);
  if (state.after_rebuild_read) state.after_rebuild_read();
  state.replace_rules(build_rules(*corrections, vocabulary));
  return Unit{};
}

// Appends the word or its replacement to output and empties pending. The lookup ignores case, but
// the result takes the rule's spelling: KUBERNETIS becomes Kubernetes and is recorded as
// KUBERNETIS→Kubernetes.
void replace_learned_word(std::string& output, std::string& pending, const LearnedRules& rules,
                          std::vector<std::string>& replacements) {
  if (pending.empty()) return;
  auto rule = rules.find(lower_case(pending));
  if (rule == rules.end()) {
    output += pending;
  } else {
    output += rule->second;
    replacements.push_back(fmt::format("{}→{}", pending, rule->second));
  }
  pending.clear();
}

AppliedRules apply_learned_rules(const CorrectionState& state, std::string_view text) {
  return state.with_rules([&](const LearnedRules& rules) {
    AppliedRules out;
    out.text.reserve(text.size());
    std::string pending;
    walk_words(
        text,
        [&](std::string_view word) {
          pending = word;
          replace_learned_word(out.text, pending, rules, out.replacements);
        },
        [&](std::string_view separator) { out.text += separator; });
    return out;
  });
}

Status<std::string> HistoryCorrectionFeed::log_correction(std::string_view original,
                                                          std::string_view corrected) {
  // The engine:: prefix is needed: without it the name would find this member function, which
  // would call itself without end.
  return engine::log_correction(original, corrected);
}

std::vector<std::string> HistoryCorrectionFeed::learn_from_correction(std::string_view original,
                                                                      std::string_view corrected) {
  // The caller can't tell a failure from nothing new; the cause has already gone to stderr.
  return engine::learn_from_correction(original, corrected).value_or(std::vector<std::string>{});
}

Status<std::string> HistoryCorrectionFeed::refresh_learned_rules() {
  return engine::refresh_learned_rules(state_);
}

}  // namespace talvero::engine
