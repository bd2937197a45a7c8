// Applying the learned rules to a dictated text: 10,000 rules, a text of 1,000 words (every
// tenth word has a rule, some words are not ASCII), the median of the repetitions.
#include <benchmark/benchmark.h>

#include <string>

#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/learning/learned_rules.h"

namespace talvero::engine {
namespace {

constexpr int kRules = 10000;
constexpr int kWords = 1000;

LearnedRules make_rules() {
  LearnedRules rules;
  for (int i = 0; i < kRules; ++i) {
    rules.emplace("begrif" + std::to_string(i), "Begriff" + std::to_string(i));
  }
  return rules;
}

std::string make_text() {
  const char* plain[] = {"und",    "Straße", "heute", "Kubernetes", "läuft",
                         "wieder", "größer", "als",   "gestern",    "Übersicht"};
  std::string text;
  for (int i = 0; i < kWords; ++i) {
    if (i % 10 == 9) {
      text += "Begrif" + std::to_string(i * 7 % kRules);
    } else {
      text += plain[i % 10];
    }
    text += i % 13 == 12 ? ". " : " ";
  }
  return text;
}

void BM_ApplyLearnedRules(benchmark::State& state) {
  CorrectionState correction;
  correction.replace_rules(make_rules());
  const std::string text = make_text();
  for (auto _ : state) {
    AppliedRules applied = apply_learned_rules(correction, text);
    if (applied.replacements.size() != kWords / 10) state.SkipWithError("wrong replacements");
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_ApplyLearnedRules)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::engine

BENCHMARK_MAIN();
