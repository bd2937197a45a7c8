// install_staged_update at start: without a staging folder (the usual start), and with one
// 100 MB candidate, which is verified (BLAKE2b, Ed25519) while it is copied into its private
// folder, and handed to the (fake) spawner. Goals: 0.2 ms and 250 ms (medians); the candidate is
// also shown beside its floor measured in the same run (the package read, hashed and copied).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_floors.h"
#include "talvero/platform/fake_process_spawner.h"
#include "talvero/setup/update/staged_update.h"
#include "update_bench_package.h"

namespace talvero::setup {
namespace {

struct Fixture {
  Fixture() {
    options.ready_dir = dir / "update-bereit";
    options.marker = dir / "marker.txt";
    options.running_version = "0.1.93";
    options.install_dir = dir / "install";
    options.copy_parent = dir / "copies";
    options.spawner = &spawner;
    options.end_process = [] {};
    fs::create_directories(options.copy_parent);
  }
  // Empties the private copies' folder and forgets the attempt.
  void reset() {
    std::error_code ec;
    fs::remove(options.marker, ec);
    for (const auto& entry : fs::directory_iterator(options.copy_parent)) {
      fs::remove_all(entry.path(), ec);
    }
  }
  testutil::TempDir dir;
  platform::FakeProcessSpawner spawner;
  StagedUpdateOptions options;
};

void BM_NoStagingFolder(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) install_staged_update(f.options);
}
BENCHMARK(BM_NoStagingFolder)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HundredMegabyteCandidate(benchmark::State& state) {
  Fixture f;
  const bench::SignedPackage package(f.options.ready_dir / "Talvero-0.1.94.exe");
  f.options.key = package.key();
  std::size_t starts = 0;
  for (auto _ : state) {
    install_staged_update(f.options);
    state.PauseTiming();
    const bool started = f.spawner.records().size() == ++starts;
    f.reset();
    if (!started) {
      state.SkipWithError("the candidate was not started");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HundredMegabyteCandidate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor: the same package read in blocks, hashed and written to a fresh file.
void BM_FloorReadHashCopy(benchmark::State& state) {
  Fixture f;
  const bench::SignedPackage package(f.dir / "package.sh");
  for (auto _ : state) {
    const bool done = package.read_hash_write(f.options.copy_parent / "copy", false);
    state.PauseTiming();
    f.reset();
    if (!done) {
      state.SkipWithError("the floor's copy failed");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FloorReadHashCopy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  using talvero::bench::print_floor;
  using talvero::bench::print_ratio_floor;
  print_floor("no staging folder", reporter.median("BM_NoStagingFolder"), 200, "us");
  const auto candidate = reporter.median("BM_HundredMegabyteCandidate");
  print_floor("100 MB candidate", candidate, 250, "ms");
  print_ratio_floor("100 MB candidate", candidate, 1.25, "read+hash+copy alone",
                    reporter.median("BM_FloorReadHashCopy"), "ms");
  return 0;
}
