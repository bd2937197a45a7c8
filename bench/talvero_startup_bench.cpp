// talvero's start-up: the time from exec of the real program (web shell, fresh data folders,
// "--background") to the line "setup finished" in its session log. Reports the median of its
// repetitions. With an installed package the update-check thread runs too: once against a
// loopback update host that answers "no update" (the check on), once with an endpoint it
// refuses at once (the thread ends at its first step); the goal is at most 5 ms between them,
// both measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "shell_process.h"
#include "support/test_user_folders.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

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

// Starts talvero on `data_root` and sets the iteration's time to its start-up; false (the
// benchmark skipped) when it does not finish within 30 s. The process is killed on return.
bool time_start(benchmark::State& state, const fs::path& data_root) {
  auto started = Clock::now();
  talvero::testing::ShellProcess talvero(TALVERO_BINARY, data_root, {"--background"});
  bool finished = false;
  while (!(finished = setup_finished(data_root)) &&
         Clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto elapsed = Clock::now() - started;
  if (!finished) {
    state.SkipWithError("talvero did not finish its setup within 30 s");
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  return true;
}

void BM_StartToSetupFinished(benchmark::State& state) {
  talvero::testutil::ScopedEnv shell("TALVERO_SHELL", "web");
  for (auto _ : state) {
    talvero::testutil::TempDir dir;
    talvero::testutil::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    talvero::testutil::ScopedEnv legacy("TALVERO_LEGACY_QVR_ROOT", (dir / "legacy").string());
    if (!time_start(state, dir / "roaming")) return;
  }
}
BENCHMARK(BM_StartToSetupFinished)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)  // one start per repetition: the median is that of single starts
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Argument 1: the update check asks a loopback host (204); 0: the endpoint is refused at once.
void BM_InstalledStartToSetupFinished(benchmark::State& state) {
  talvero::testing::LoopbackServer host;
  host.route("/u", [](const talvero::testing::LoopbackRequest&) {
    return talvero::testing::LoopbackReply::status_only(204);
  });
  talvero::testutil::TempDir dir;
  talvero::e2e::TestUserFolders users(dir / "user");
  users.install_package("cpu", talvero::e2e::Recognizer::kAnswersAtOnce);
  talvero::testutil::ScopedEnv shell("TALVERO_SHELL", "web");
  talvero::testutil::ScopedEnv local("LOCALAPPDATA", users.local_appdata().string());
  talvero::testutil::ScopedEnv legacy("TALVERO_LEGACY_QVR_ROOT", (dir / "legacy").string());
  talvero::testutil::ScopedEnv endpoint("TALVERO_UPDATE_ENDPOINT",
                                        state.range(0) ? host.url("/u") : "ftp://refused/u");
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(users.data_root() / "logs", ec);
    if (!time_start(state, users.data_root())) return;
  }
}
BENCHMARK(BM_InstalledStartToSetupFinished)
    ->ArgName("check")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the benchmarks interleaved, so that a machine whose load drifts weighs on
  // the check on and off alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(static_cast<int>(args.size()), args.data(), reporter)) {
    return 1;
  }
  const auto off = reporter.median("BM_InstalledStartToSetupFinished/check:0");
  const auto on = reporter.median("BM_InstalledStartToSetupFinished/check:1");
  std::optional<double> regression;
  if (off && on) {
    regression = *on - *off;
    std::printf("installed start: update check on %.1f ms, off %.1f ms\n", *on, *off);
  }
  talvero::bench::print_floor("start-up regression with the update check on", regression, 5, "ms");
  return 0;
}
