// Ping round trips with the real sidecar script on the test recognizer: the cost of one
// exchange (write, the script's answer, the reader thread, the channel), model loaded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "sidecar/sidecar_test_support.h"
#include "talvero/engine/sidecar/sidecar_client.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

void BM_SidecarPing(benchmark::State& state) {
  testing::SidecarSandbox sandbox;
  if (!sandbox.make_model_cache()) {
    state.SkipWithError("the test model cache could not be made");
    return;
  }
  SidecarClient client({testing::python_interpreter(), testing::real_sidecar_script(), "parakeet"});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto r = client.ping();
    if (r.ok() && reports_ready(*r)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the sidecar did not become ready");
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto _ : state) {
    auto r = client.ping();
    if (!r.ok() || !reports_ready(*r)) state.SkipWithError("a ping failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SidecarPing)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::engine

BENCHMARK_MAIN();
