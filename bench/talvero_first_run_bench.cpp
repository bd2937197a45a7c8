// A new user's first start timed in the real talvero on a private desktop (openbox on Xvfb, a
// pipe microphone), with empty data folders and the loopback hosts of every download:
//
//   BM_PipelineEndToSetupDone: package_install_start over the bridge, then, as a listening
//     client sees it, from the pipeline's closing update (stage "install") to "setup:done":
//     the active package written, the engine started inline with the test recognizer and its
//     model loaded (goal 3 s). Counter install_s: the whole run, from the start to "setup:done".
//
// Each repetition is a fresh desk and talvero; the hosts are shared. The run ends with the goal
// beside its figure ("floor: ..."). Run by hand (about a minute; a release build shows talvero's
// real speed):
//   cmake --build <build dir> --target talvero_first_run_bench
//   <build dir>/bench/talvero_first_run_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_floors.h"
#include "support/dictation_desk.h"
#include "support/install_road.h"
#include "talvero/common/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvero::Json;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PipelineEndToSetupDone(benchmark::State& state) {
  static talvero::testutil::TempDir road_dir;
  static talvero::e2e::InstallRoad road(road_dir.path());
  for (auto _ : state) {
    talvero::testutil::TempDir dir;
    std::string why;
    auto desk = talvero::e2e::DictationDesk::open(dir.path(), &why);
    if (!desk) return state.SkipWithError(why.c_str());
    desk->user().write_settings(Json{{"hotkey", talvero::e2e::kRecordHotkey}});
    if (!desk->start_talvero("", road.env())) {
      return state.SkipWithError("talvero did not start serving");
    }
    auto events = desk->talvero().events();
    const auto started = Clock::now();
    if (desk->talvero().invoke("package_install_start", {{"profile", "cpu"}}) !=
        Json{{"ok", true}, {"value", nullptr}}) {
      return state.SkipWithError("the start was refused");
    }
    std::optional<Clock::time_point> pipeline_end;
    std::optional<Json> end;
    while (auto data = events->next(240s)) {
      auto event = talvero::parse_json_strict(*data);
      if (!event.ok()) continue;
      const Json& name = (*event)["event"];
      if (name == "setup:progress" && (*event)["payload"]["stage"] == "install" && !pipeline_end) {
        pipeline_end = Clock::now();
      } else if (name == "setup:done" || name == "setup:error") {
        end = *event;
        break;
      }
    }
    if (!end || (*end)["payload"] != Json{{"startedInline", true}}) {
      return state.SkipWithError(("no inline start: " + (end ? end->dump() : "nothing")).c_str());
    }
    if (!pipeline_end) return state.SkipWithError("no closing update before setup:done");
    state.SetIterationTime(seconds_since(*pipeline_end));
    state.counters["install_s"] = seconds_since(started);
    desk->talvero().quit(20s);
  }
}
BENCHMARK(BM_PipelineEndToSetupDone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  talvero::bench::print_floor("pipeline end to setup:done",
                              reporter.median("BM_PipelineEndToSetupDone"), 3000, "ms");
  return 0;
}
