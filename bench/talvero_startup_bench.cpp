// talvero's start-up: the time from exec of the real program (web shell, fresh data folders,
// "--background") to the line "setup finished" in its session log. Reports the median of its
// repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell_process.h"
#include "talvero/common/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a session log under `root` holds the line yet.
bool setup_finished(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "logs", ec)) {
    if (talvero::testutil::read_file(entry.path()).find(" [app] setup finished\n") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

void BM_StartToSetupFinished(benchmark::State& state) {
  talvero::testutil::ScopedEnv shell("TALVERO_SHELL", "web");
  for (auto _ : state) {
    talvero::testutil::TempDir dir;
    talvero::testutil::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    talvero::testutil::ScopedEnv legacy("TALVERO_LEGACY_QVR_ROOT", (dir / "legacy").string());
    auto started = Clock::now();
    talvero::testing::ShellProcess talvero(TALVERO_BINARY, dir / "roaming", {"--background"});
    bool finished = false;
    while (!(finished = setup_finished(dir / "roaming")) &&
           Clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto elapsed = Clock::now() - started;
    if (!finished) {
      state.SkipWithError("talvero did not finish its setup within 30 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }  // the process is killed with SIGKILL here
}
BENCHMARK(BM_StartToSetupFinished)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)  // one start per repetition: the median is that of single starts
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
