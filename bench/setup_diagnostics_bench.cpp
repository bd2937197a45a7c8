// build_diagnostic_bundle on 30 MB of session logs, which the budget cuts to 24 MB (goal: 1.5 s,
// peak memory growth within three times the budget).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

#include "talvero/common/testing.h"
#include "talvero/setup/diagnostics/bundle.h"

namespace talvero::setup::diagnostics {
namespace {

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_BuildBundleOf30MbOfLogs(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", (dir / "home/ab").string());
  // Log-like lines, some with the home folder and a dictation to redact.
  std::string line = fmt::format("2025-03-01T10:00:00Z [runtime] loaded {}/model in 2.5 s\n",
                                 (dir / "home/ab").string());
  std::string hallucination = "2025-03-01T10:00:01Z [sidecar] hallucination (repeat): hallo\n";
  std::string log;
  while (log.size() < 2000000) log += (log.size() % 7 == 0 ? hallucination : line);
  log.resize(2000000);
  for (int day = 1; day <= 15; ++day) {
    testutil::write_file(dir / fmt::format("data/logs/talvero-2025-03-{:02}.log", day), log);
  }
  const long rss_before = peak_rss_kib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    auto built = build_diagnostic_bundle(dir / "data", dir / "local", buffer);
    if (!built.ok()) state.SkipWithError(built.error().c_str());
    bytes = buffer.size();
  }
  state.counters["zip_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
}
BENCHMARK(BM_BuildBundleOf30MbOfLogs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup::diagnostics

BENCHMARK_MAIN();
