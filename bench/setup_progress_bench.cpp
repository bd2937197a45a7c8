// The progress path of an installation: emit_setup_progress with the event held back by the
// throttle and with an event on the fake shell, the Reporter's event rate, and how often it
// replaces latest-install.json while a download reports one update per 64 KiB block. Each line
// shows its goal as the label.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell_app.h"
#include "talvero/setup/install/setup_progress.h"

namespace talvero::setup {
namespace {

using namespace std::chrono_literals;

using FakeApp = platform::shell::FakeShellApp;

bootwell::ProgressUpdate download_update(uint64_t done) {
  bootwell::ProgressUpdate u = bootwell::progress_update("packages", "PyTorch wird geladen.", 40,
                                                         "Das dauert ein paar Minuten.");
  u.bytes_done = done;
  u.bytes_total = 2628000000u;
  return u;
}

void BM_EmitHeldBack(benchmark::State& state) {
  FakeApp app;
  FakeClock clock;
  SetupProgressSink sink(bootwell::download_plan("nvidia-gpu"), {},
                         std::make_shared<InstallState>(), app.app(), clock);
  sink.emit(download_update(0));  // the first is sent; the rest fall in its 150 ms
  uint64_t done = 0;
  for (auto _ : state) sink.emit(download_update(done += 65536));
  state.SetLabel("goal: median <= 5 us");
}

void BM_EmitWithEvent(benchmark::State& state) {
  FakeApp app;
  FakeClock clock;
  SetupProgressSink sink(bootwell::download_plan("nvidia-gpu"), {},
                         std::make_shared<InstallState>(), app.app(), clock);
  uint64_t done = 0;
  for (auto _ : state) {
    clock.advance(150ms);
    sink.emit(download_update(done += 65536));
  }
  state.SetLabel("goal: median <= 50 us");
}

// Events per second into a running Reporter, and whether a 3 s burst at that rate drains in one
// batch (the finish then comes back within the finish wait).
void BM_ReporterEvents(benchmark::State& state) {
  testutil::TempDir dir;
  bootwell::ReporterSettings settings;
  settings.package = "nvidia-gpu";
  settings.upload = [](const std::string&,
                       const bootwell::InstallSnapshot&) -> Status<std::string> { return Unit{}; };
  bootwell::Reporter reporter = bootwell::start_reporter(dir.path(), std::move(settings));
  const int burst = 48000;  // 3 s of a 1 GB/s download in 64 KiB blocks
  uint64_t done = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      reporter.report_progress(done += 65536, 2628000000u, "packages", "PyTorch wird geladen.", 40);
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  auto t0 = std::chrono::steady_clock::now();
  reporter.report_finish(bootwell::InstallStatus::kSucceeded, std::nullopt);
  double drain_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["drain_ms"] = drain_ms;
  state.SetLabel("goal: >= 50000 items/s; drained within one batch");
}

// Replacements of latest-install.json per second while 16,000 updates a second arrive.
void BM_ReporterFileWritesPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    testutil::TempDir dir;
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO);
    bootwell::ReporterSettings settings;
    settings.package = "nvidia-gpu";
    settings.upload = [](const std::string&,
                         const bootwell::InstallSnapshot&) -> Status<std::string> {
      return Unit{};
    };
    bootwell::Reporter reporter = bootwell::start_reporter(dir.path(), std::move(settings));
    auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    for (int tick = 0; tick < 1000; ++tick) {  // one second in 1 ms ticks of 16 updates
      for (int i = 0; i < 16; ++i) {
        reporter.report_progress(done += 65536, 2628000000u, "packages", "PyTorch", 40);
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reporter.report_finish(bootwell::InstallStatus::kSucceeded, std::nullopt);
    int renames = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string_view(e->name) == "latest-install.json") ++renames;
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    state.counters["writes_per_s"] = renames / seconds;
  }
  state.SetLabel("goal: <= 100 writes/s");
}

BENCHMARK(BM_EmitHeldBack)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EmitWithEvent)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReporterEvents)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReporterFileWritesPerSecond)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

BENCHMARK_MAIN();
