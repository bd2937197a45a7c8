// The download road on loopback: eight parts at once against one stream, each connection held
// to 32 MiB/s by the server (a 256 MiB file: one stream about 8 s, parallel about 1 s plus the
// join); and both roads unthrottled through the uv archive's progress callback into a sink that
// only counts. Medians of 3 runs; the last lines give the speed-up beside the ideal 8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell {
namespace {

constexpr uint64_t kSize = 256ull << 20;
constexpr uint64_t kRate = 32ull << 20;

struct CountingSink : ProgressSink {
  void emit(ProgressUpdate) override { ++updates; }
  uint64_t updates = 0;
};

std::map<std::string, std::vector<double>>& seconds_by_name() {
  static std::map<std::string, std::vector<double>> m;
  return m;
}

void run_download(benchmark::State& state, const std::string& name, bool parallel, bool throttled) {
  testutil::TempDir dir;
  std::filesystem::path source = dir / "source.bin";
  testutil::write_file(source, "");
  std::filesystem::resize_file(source, kSize);
  testing::LoopbackServer server;
  server.serve_file("/f", source, {.accept_ranges = parallel});
  if (throttled) server.set_rate_limit(kRate, std::chrono::milliseconds(20));
  DownloadOptions options;
  options.http.proxy = platform::ProxyPolicy::kNone;
  for (auto _ : state) {
    CountingSink sink;
    std::filesystem::path target = dir / "out" / "file.bin";
    auto t0 = std::chrono::steady_clock::now();
    auto r = download_file(server.url("/f"), target, dir / "setup.log",
                           download_progress(sink, 0, 100), options);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    state.SetIterationTime(s);
    seconds_by_name()[name].push_back(s);
    std::filesystem::remove(target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kSize * state.iterations()));
}

void BM_ThrottledSingle(benchmark::State& state) {
  run_download(state, "BM_ThrottledSingle", false, true);
  state.SetLabel("256 MiB, 32 MiB/s per connection; about 8 s");
}
void BM_ThrottledParallel(benchmark::State& state) {
  run_download(state, "BM_ThrottledParallel", true, true);
  state.SetLabel("8 workers; about 1 s plus the join");
}
void BM_UnthrottledSingle(benchmark::State& state) {
  run_download(state, "BM_UnthrottledSingle", false, false);
  state.SetLabel("goal: >= 300 MiB/s");
}
void BM_UnthrottledParallel(benchmark::State& state) {
  run_download(state, "BM_UnthrottledParallel", true, false);
  state.SetLabel("goal: >= 300 MiB/s with the join");
}

#define DOWNLOAD_BENCH(fn) \
  BENCHMARK(fn)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond)
DOWNLOAD_BENCH(BM_ThrottledSingle);
DOWNLOAD_BENCH(BM_ThrottledParallel);
DOWNLOAD_BENCH(BM_UnthrottledSingle);
DOWNLOAD_BENCH(BM_UnthrottledParallel);

double median_of(const std::string& name) {
  auto& runs = seconds_by_name()[name];
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace
}  // namespace talvero::bootwell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using talvero::bootwell::median_of;
  double single = median_of("BM_ThrottledSingle");
  double parallel = median_of("BM_ThrottledParallel");
  if (single > 0 && parallel > 0) {
    std::printf("throttled: single %.2f s, parallel %.2f s; speed-up %.2fx (ideal 8x, floor 5x)\n",
                single, parallel, single / parallel);
  }
  for (const char* name : {"BM_UnthrottledSingle", "BM_UnthrottledParallel"}) {
    double s = median_of(name);
    if (s > 0) std::printf("%s: %.0f MiB/s (goal >= 300)\n", name, 256 / s);
  }
  return 0;
}
