// The history on 100,000 entries: history_load (read, parse every line, write the answer) and a
// rewrite through history_correct (read under the lock, whole-file write with flush and rename),
// beside their floor: reading the same file and parsing each line with nlohmann's own parser.
// Both should stay within 1.5 times the floor.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "talvero/common/json.h"

#include "talvero/common/testing.h"
#include "talvero/store/history.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

constexpr int kEntries = 100000;

class NoFeed : public CorrectionFeed {
 public:
  Status<std::string> log_correction(std::string_view, std::string_view) override { return Unit{}; }
  std::vector<std::string> learn_from_correction(std::string_view, std::string_view) override {
    return {};
  }
  Status<std::string> refresh_learned_rules() override { return Unit{}; }
};

// A history of typical dictations, the last one with the text "letzter Eintrag".
void seed_history() {
  std::string content;
  for (int i = 0; i < kEntries; ++i) {
    RawTranscript e{"2025-03-04T05:06:07Z",
                    i + 1 == kEntries ? "letzter Eintrag"
                                      : "Das ist Diktat Nummer " + std::to_string(i) +
                                            ", mit ein paar Wörtern mehr, wie üblich.",
                    "de", 3.25};
    content += transcript_line(e) + "\n";
  }
  testutil::write_file(transcripts_path(), content);
}

void BM_ReadAndParseFloor(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("TALVERO_DATA_ROOT", dir.path().string());
  seed_history();
  for (auto _ : state) {
    std::string content = testutil::read_file(transcripts_path());
    std::size_t parsed = 0;
    for (std::string_view rest = content; !rest.empty();) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto value = SortedJson::parse(line, nullptr, false);
      parsed += value.is_object() ? 1 : 0;
      benchmark::DoNotOptimize(value);
    }
    if (parsed != kEntries) state.SkipWithError("parse failed");
  }
}
BENCHMARK(BM_ReadAndParseFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_HistoryLoad(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("TALVERO_DATA_ROOT", dir.path().string());
  seed_history();
  for (auto _ : state) {
    auto r = history_load();
    // The last entry ends the array.
    if (!r.ok() || !std::string_view(r->text).ends_with(
                       R"("text":"letzter Eintrag","lang":"de","duration_s":3.25}])")) {
      state.SkipWithError("history_load failed");
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HistoryLoad)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_HistoryRewrite(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("TALVERO_DATA_ROOT", dir.path().string());
  seed_history();
  NoFeed feed;
  const std::string texts[] = {"letzter Eintrag", "letzter Eintrag, korrigiert"};
  int i = 0;
  for (auto _ : state) {
    auto r = history_correct(feed, "2025-03-04T05:06:07Z", texts[i % 2], texts[(i + 1) % 2]);
    ++i;
    if (!r.ok()) state.SkipWithError("history_correct failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HistoryRewrite)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::store

BENCHMARK_MAIN();
