// The installer runner and file utilities: one blocking tool run of /bin/true (keeper fork, two
// pipes, verdict), the tick jitter of progress mode at a 100 ms period, dir_size of 20,000
// files in 2,000 folders (it runs once a second while uv installs), and sha256_file from the
// page cache. Goals: ≤ 10 ms, ≤ 50 ms, ≤ 40 ms, ≥ 400 MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/runner/runner.h"
#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

void BM_RunLoggedCommandTrue(benchmark::State& state) {
  testutil::TempDir dir;
  ToolRunner runner(dir / "setup.log");
  for (auto _ : state) {
    auto r = runner.run_logged_command("true", platform::Command{.program = "/bin/true"},
                                       std::chrono::seconds(10));
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RunLoggedCommandTrue)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

class TimingSink : public ProgressSink {
 public:
  void emit(ProgressUpdate) override { at.push_back(SteadyClock::now()); }
  std::vector<SteadyClock::time_point> at;
};

// The largest distance of a tick from its slot (start + n × period), over 20 ticks.
void BM_ProgressTickJitter(benchmark::State& state) {
  testutil::TempDir dir;
  ToolRunner runner(dir / "setup.log");
  const auto period = std::chrono::milliseconds(100);
  TickProgress progress{.period = period, .start = 2, .ceiling = 62};
  for (auto _ : state) {
    TimingSink sink;
    auto began = SteadyClock::now();
    auto r = runner.run_uv_command(
        "sleep", platform::Command{.program = "/bin/sleep", .args = {"2.05"}}, progress, sink);
    if (!r.ok() || sink.at.size() < 20) state.SkipWithError("the run did not tick 20 times");
    double worst = 0;
    for (std::size_t i = 0; i < 20 && i < sink.at.size(); ++i) {
      auto slot = began + period * static_cast<int>(i + 1);
      worst = std::max(worst, std::abs(std::chrono::duration<double, std::milli>(sink.at[i] - slot)
                                           .count()));
    }
    state.counters["jitter_ms"] = worst;
  }
}
BENCHMARK(BM_ProgressTickJitter)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_DirSize20000Files(benchmark::State& state) {
  testutil::TempDir dir;
  for (int d = 0; d < 2000; ++d) {
    fs::path folder = dir / ("pkg" + std::to_string(d / 100)) / ("mod" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) testutil::write_file(folder / (std::to_string(f) + ".py"), "x");
  }
  for (auto _ : state) {
    if (dir_size(dir.path()) != 20000) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_DirSize20000Files)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Sha256File(benchmark::State& state) {
  testutil::TempDir dir;
  const std::size_t size = 256u << 20;
  testutil::write_file(dir / "wheel", std::string(size, 'w'));
  for (auto _ : state) {
    auto digest = sha256_file(dir / "wheel");
    if (!digest.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256File)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::bootwell

BENCHMARK_MAIN();
