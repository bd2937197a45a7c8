// Learning from corrections: new vocabulary words from each correction, and the word
// replacement rules rebuilt from all logged corrections and the vocabulary.
//
// A rule maps the lower-case form of a dictated word W to a vocabulary word V when a logged
// correction changed exactly one word, W into V (in any letter case), both of at least four
// characters, one or two edits apart in lower case, W itself not in the vocabulary. A word that
// corrections map to two different vocabulary words gets no rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/store/history.h"

namespace talvero::engine {

// Adds the words of `corrected` that are new (four characters or more, not in `original` nor in
// the vocabulary, compared in lower case) to the end of the vocabulary, spelled as at their first
// occurrence, and saves the profile (without a profile file, a new one with version 1). Returns
// the words added. Fails, with a text already written to standard error, when they could not be
// stored: the profile cannot be read (it is then left alone) or cannot be saved. Touches no file
// when the correction brings no candidate. Holds the data-file lock around read and save.
Result<std::vector<std::string>, std::string> learn_from_correction(std::string_view original,
                                                                    std::string_view corrected);

// Rebuilds the rules from `corrections_path()` and `profile_path()` and swaps them in whole.
// On an unreadable log or profile the rules stay and the DataFileError's text form is returned.
// Rebuilds of one state run one after another.
Status<std::string> refresh_learned_rules(CorrectionState& state);

struct AppliedRules {
  std::string text;
  std::vector<std::string> replacements;  // "{dictated}→{replacement}", in text order
};

// Replaces every word with a rule by its replacement; all else passes through unchanged.
// Holds the read lock of the rules for the whole text.
AppliedRules apply_learned_rules(const CorrectionState& state, std::string_view text);

// One step of the above: appends `pending` or its replacement to `output`, records a
// replacement, and empties `pending`.
void replace_learned_word(std::string& output, std::string& pending, const LearnedRules& rules,
                          std::vector<std::string>& replacements);

// history_correct's view of the learning, over one correction state. A learning failure gives
// an empty word list there (the words were not stored).
class HistoryCorrectionFeed : public store::CorrectionFeed {
 public:
  explicit HistoryCorrectionFeed(CorrectionState& state) : state_(state) {}
  Status<std::string> log_correction(std::string_view original,
                                     std::string_view corrected) override;
  std::vector<std::string> learn_from_correction(std::string_view original,
                                                 std::string_view corrected) override;
  Status<std::string> refresh_learned_rules() override;

 private:
  CorrectionState& state_;
};

}  // namespace talvero::engine
