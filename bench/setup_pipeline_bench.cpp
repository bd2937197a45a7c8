// The install pipeline in-process against the loopback hosts (the stand-in uv, wheels and hub
// libraries; about 40 MiB of model files): a first "cpu" install into an empty folder, a second
// run with everything in place (its counter "downloads" is the number of requests besides the
// hub's metadata, which must be 0), and one unpacking pass of a 30 MB uv tar.gz.
// Goals (medians): ≤ 20 s, ≤ 4 s with no download, ≤ 300 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "talvero/bootwell/pipeline/install_package.h"
#include "talvero/bootwell/pipeline/testing/install_fixture.h"
#include "talvero/bootwell/pipeline/uv_tool.h"
#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = TALVERO_FIXTURES;

class CountingSink : public ProgressSink {
 public:
  void emit(ProgressUpdate) override { ++count; }
  int count = 0;
};

// One fixture for the process: its environment is what the stand-in tools read.
testing::InstallFixture& fixture() {
  static testutil::TempDir dir;
  static auto fixture = std::make_unique<testing::InstallFixture>(
      kFixtures, dir / "fixture",
      testing::InstallFixtureOptions{.model_bytes = 40ull << 20, .uv_pad_bytes = 30000000});
  return *fixture;
}

PipelineSettings settings_for(const fs::path& local) {
  for (const auto& [name, value] : fixture().environment())
    ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("TALVERO_FAKE_UV_WHEELS");
  ::unsetenv("TALVERO_FAKE_UV_PLAN");
  PipelineSettings settings;
  settings.local_app_data = local;
  settings.hosts = fixture().hosts();
  return settings;
}

void BM_FirstCpuInstall(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testutil::TempDir>();
    PipelineSettings settings = settings_for(dir->path() / "local");
    CountingSink sink;
    state.ResumeTiming();
    auto result = install_package(InstallProfile::kCpu, settings, sink);
    if (!result) state.SkipWithError(result.error().c_str());
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstCpuInstall)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_SecondCpuRun(benchmark::State& state) {
  testutil::TempDir dir;
  PipelineSettings settings = settings_for(dir.path() / "local");
  CountingSink sink;
  if (auto first = install_package(InstallProfile::kCpu, settings, sink); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  std::size_t before = fixture().download_requests().size();
  for (auto _ : state) {
    auto result = install_package(InstallProfile::kCpu, settings, sink);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.counters["downloads"] = static_cast<double>(fixture().download_requests().size() - before);
}
BENCHMARK(BM_SecondCpuRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_UnpackUvArchive30MB(benchmark::State& state) {
  testutil::TempDir dir;
  const fs::path archive = fixture().uv_archive_path();
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  for (auto _ : state) {
    auto pass = unpack_tools_pass(archive, dir / "tools", true);
    if (!pass) state.SkipWithError(pass.error().c_str());
  }
}
BENCHMARK(BM_UnpackUvArchive30MB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::bootwell

BENCHMARK_MAIN();
