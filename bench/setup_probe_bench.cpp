// system_profile on this machine: without nvidia-smi (goal: 20 ms), and with one that hangs,
// which the 5 s limit ends (goal: 5.2 s). The run ends with each goal beside its figure.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "bench_floors.h"
#include "talvero/common/testing.h"
#include "talvero/setup/probe/system_profile.h"

namespace talvero::setup::probe {
namespace {

void BM_SystemProfileWithoutNvidiaSmi(benchmark::State& state) {
  testutil::TempDir dir;
  ProbeHost host;
  host.nvidia_smi = (dir / "no-nvidia-smi").string();
  for (auto _ : state) benchmark::DoNotOptimize(system_profile(host));
}
BENCHMARK(BM_SystemProfileWithoutNvidiaSmi)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_SystemProfileWithAHangingNvidiaSmi(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::write_file(dir / "nvidia-smi", "#!/bin/sh\nsleep 1000\n");
  ::chmod((dir / "nvidia-smi").c_str(), 0755);
  ProbeHost host;
  host.nvidia_smi = (dir / "nvidia-smi").string();
  for (auto _ : state) benchmark::DoNotOptimize(system_profile(host));
}
BENCHMARK(BM_SystemProfileWithAHangingNvidiaSmi)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup::probe

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  using talvero::bench::print_floor;
  print_floor("system_profile without nvidia-smi",
              reporter.median("BM_SystemProfileWithoutNvidiaSmi"), 20, "ms");
  print_floor("system_profile with a hanging nvidia-smi",
              reporter.median("BM_SystemProfileWithAHangingNvidiaSmi"), 5200, "ms");
  return 0;
}
