// fernhand runs per second on a private Xvfb: clipboard-only, and a full paste into a test
// client that is already in front (so fernhand adds no wait of its own), against the cost of
// starting an empty program. Each run is timed from start to the end of its output; a paste run
// then waits, untimed, until the client has received the text. Each also reports the processor
// time of the program itself (cpu_ms, which a loaded machine bends less than the wall time; a
// clipboard holder that lives on is not in it). The run ends with the full paste beside its
// floor, at most three times the empty program, in wall time and in processor time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_floors.h"
#include "x_session.h"

namespace talvero::fernhand_e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr milliseconds kLimit(10000);

struct Desktop {
  std::unique_ptr<XSession> x;
  std::unique_ptr<Process> target;
  TargetWindows windows;
  std::string text_file;
};

Desktop* g_desktop = nullptr;

// User and system time of the children this process has waited for, in milliseconds.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs the program to its end; returns its wall time in seconds, or a negative value, and adds
// its processor time to `*cpu_ms`.
double timed_run(const std::vector<std::string>& argv, double* cpu_ms) {
  const double cpu_before = children_cpu_ms();
  auto start = Clock::now();
  RunResult run = run_to_end(argv, g_desktop->x->env(), kLimit);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *cpu_ms += children_cpu_ms() - cpu_before;
  return run.exit_code == 0 ? seconds : -1;
}

void run_benchmark(benchmark::State& state, const std::vector<std::string>& argv,
                   bool wait_for_paste) {
  double cpu_ms = 0;
  for (auto _ : state) {
    double seconds = timed_run(argv, &cpu_ms);
    if (seconds < 0) {
      state.SkipWithError("the program failed");
      break;
    }
    state.SetIterationTime(seconds);
    if (wait_for_paste) {
      std::optional<std::string> line = g_desktop->target->read_line(kLimit);
      if (!line || line->rfind("pasted ", 0) != 0) {
        state.SkipWithError("the target received nothing");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}

void BM_EmptyProgram(benchmark::State& state) {
  run_benchmark(state, {FERNHAND_BENCH_EMPTY_BINARY}, false);
}

void BM_FernhandClipboardOnly(benchmark::State& state) {
  run_benchmark(state, {FERNHAND_BINARY, "--clipboard-only", g_desktop->text_file}, false);
}

void BM_FernhandPaste(benchmark::State& state) {
  run_benchmark(state,
                {FERNHAND_BINARY, "--hwnd=" + std::to_string(g_desktop->windows.top),
                 "--method=ctrl+v", g_desktop->text_file},
                true);
}

BENCHMARK(BM_EmptyProgram)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FernhandClipboardOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FernhandPaste)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::fernhand_e2e

int main(int argc, char** argv) {
  using namespace talvero::fernhand_e2e;
  Desktop desktop;
  std::string why;
  desktop.x = XSession::start(false, &why);
  if (!desktop.x) {
    std::fprintf(stderr, "fernhand_bench: %s\n", why.c_str());
    return 1;
  }
  desktop.target = std::make_unique<Process>(
      std::vector<std::string>{PASTE_TARGET_BINARY, "--take-focus"}, desktop.x->env());
  std::optional<std::string> ready = desktop.target->read_line(kLimit);
  std::optional<TargetWindows> windows = ready ? parse_ready_line(*ready) : std::nullopt;
  if (!windows) {
    std::fprintf(stderr, "fernhand_bench: the paste target did not start\n");
    return 1;
  }
  desktop.windows = *windows;
  desktop.text_file = (std::filesystem::temp_directory_path() /
                       ("fernhand-bench-" + std::to_string(getpid()) + ".txt"))
                          .string();
  std::ofstream(desktop.text_file) << "Grüße aus dem Benchmark 😀\nzweite Zeile\n";
  g_desktop = &desktop;

  talvero::bench::MedianReporter reporter;
  const bool ran = talvero::bench::run_benchmarks(argc, argv, reporter);
  std::filesystem::remove(desktop.text_file);
  if (!ran) return 1;
  talvero::bench::print_ratio_floor("full paste", reporter.median("BM_FernhandPaste"), 3,
                                    "empty program", reporter.median("BM_EmptyProgram"), "ms");
  talvero::bench::print_ratio_floor("full paste processor time",
                                    reporter.median("BM_FernhandPaste:cpu_ms"), 3, "empty program",
                                    reporter.median("BM_EmptyProgram:cpu_ms"), "ms");
  return 0;
}
