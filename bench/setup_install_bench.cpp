// The install commands as the event-loop thread runs them:
//
//   BM_InstallStatusUnderProgress: package_install_status, one call at a time, while another
//     thread drives the progress path at full rate (a 64 KiB download update after another
//     through the throttle, the Reporter and the InstallState, events to the fake shell). Its
//     counters are the median and the 99th percentile of the single calls (goals 0.2 ms and 2 ms).
//   BM_InstallStartReturns: package_install_start with the program's own seams (the disk check
//     by statvfs, the install Reporter started against a loopback report endpoint, the active
//     package written), the pipeline left out; until it returns (goal 20 ms). Each run is let
//     finish, untimed, before the next.
//
// The run ends with each goal beside its figure ("floor: ..."). Run by hand:
//   cmake --build <build dir> --target setup_install_bench
//   <build dir>/bench/setup_install_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell_app.h"
#include "talvero/setup/install/install_start.h"
#include "talvero/setup/install/setup_progress.h"
#include "testing/loopback_server.h"

namespace talvero::setup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether this process has a thread of that name (as the kernel keeps it: 15 bytes).
bool has_thread(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name.substr(0, 15)) return true;
  }
  return false;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_InstallStatusUnderProgress(benchmark::State& state) {
  testutil::TempDir dir;
  platform::shell::FakeShellApp app;
  auto install = std::make_shared<InstallState>();
  bootwell::ReporterSettings settings;
  settings.package = "nvidia-gpu";
  settings.upload = [](const std::string&,
                       const bootwell::InstallSnapshot&) -> Status<std::string> { return Unit{}; };
  bootwell::Reporter reporter = bootwell::start_reporter(dir.path(), std::move(settings));
  std::atomic<bool> stop{false};
  std::thread progress([&] {
    SetupProgressSink sink(bootwell::download_plan("nvidia-gpu"), reporter, install, app.app());
    uint64_t done = 0;
    while (!stop) {
      bootwell::ProgressUpdate u = bootwell::progress_update("packages", "PyTorch wird geladen.",
                                                             40, "Das dauert ein paar Minuten.");
      u.bytes_done = done += 65536;
      u.bytes_total = 2628000000u;
      sink.emit(std::move(u));
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(package_install_status(*install));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  progress.join();
  reporter.report_finish(bootwell::InstallStatus::kSucceeded, std::nullopt);
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_InstallStatusUnderProgress)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// An engine that already runs: the run after the (empty) pipeline leaves it alone.
class RunningEngine : public EngineStarter {
 public:
  bool engine_running() override { return true; }
  bool has_correction_state() override { return true; }
  Status<std::string> start_engine() override { return Unit{}; }
  void set_start_error(std::string_view) override {}
  StartStatus read_start_status() override { return {true, std::nullopt}; }
};

void BM_InstallStartReturns(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv data("TALVERO_DATA_ROOT", (dir / "roaming").string());
  testutil::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  talvero::testing::LoopbackServer reports;
  reports.capture("/talvero-report/");
  testutil::ScopedEnv base("TALVERO_REPORT_BASE", reports.url("/talvero-report/"));
  platform::shell::FakeShellApp app;
  auto install = std::make_shared<InstallState>();
  InstallStart start =
      install_start_with_system(install, app.app(), std::make_shared<RunningEngine>());
  start.pipeline = [](store::PackageProfile, bootwell::ProgressSink&,
                      const RuntimeChangeHook&) -> Status<std::string> { return Unit{}; };
  for (auto _ : state) {
    auto answer = package_install_start(start, "cpu");
    state.PauseTiming();
    if (!answer.ok()) {
      state.SkipWithError(("refused: " + answer.error().dump()).c_str());
      break;
    }
    // The run's thread still sends its event and its report's finish after the state says done;
    // it names itself once it runs, before it can end the run.
    if (!testutil::eventually(
            [&] { return !install->running() && !has_thread("talvero-package-install"); }, 20s)) {
      state.SkipWithError("the run did not end");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallStartReturns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  using talvero::bench::print_floor;
  auto ms = [](std::optional<double> us) {
    return us ? std::optional<double>(*us / 1000) : std::nullopt;
  };
  print_floor("package_install_status under progress, median",
              ms(reporter.median("BM_InstallStatusUnderProgress:median_us")), 0.2, "ms");
  print_floor("package_install_status under progress, p99",
              ms(reporter.median("BM_InstallStatusUnderProgress:p99_us")), 2, "ms");
  print_floor("package_install_start returns", reporter.median("BM_InstallStartReturns"), 20, "ms");
  return 0;
}
