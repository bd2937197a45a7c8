// Idle CPU on the desktop backend (GTK, WebKitGTK) on a private Xvfb with openbox: the share of
// one core that talvero and everything it started (its web process, the sidecar) use while
// nothing happens, with a package installed (the scripted sidecar) and started with
// "--background", so that once the model is ready the overlay is up: with the overlay shown
// (the default) and with it switched off. The floor: a WebKitGTK window with one static page,
// the same way. Goal: the overlay shown costs at most 1 % of a core. The three run by turns in
// each repetition, so that all see the same load of the machine; the load is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "process_tree.h"
#include "support/test_user_folders.h"
#include "talvero/common/testing.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using talvero::e2e::Recognizer;
using talvero::e2e::TestUserFolders;
using talvero::fernhand_e2e::Process;
using talvero::fernhand_e2e::XSession;

// What a start does once (page loads, the first history read, its garbage collection) is over by
// then; the share is taken over the span after it.
constexpr auto kSettle = 6s;
constexpr auto kSpan = 10s;

double idle_share(pid_t root) {
  std::this_thread::sleep_for(kSettle);
  return 100.0 * talvero::bench::tree_cpu_share(root, kSpan);
}

// The floor's idle share, in % of a core; none with `why` set when its page was not drawn.
std::optional<double> floor_share(std::string* why) {
  auto x = XSession::start(true, why);
  if (!x) return std::nullopt;
  talvero::testutil::TempDir dir;
  std::vector<std::string> env = x->env();
  env.push_back("HOME=" + dir.path().string());
  env.push_back("NO_AT_BRIDGE=1");
  Process window({STATIC_WEBKIT_WINDOW}, env);
  auto line = window.read_line(30s);
  if (!line || *line != "loaded") {
    *why = "the static page did not load";
    return std::nullopt;
  }
  return idle_share(window.pid());
}

// talvero's idle share with the overlay shown, or switched off.
std::optional<double> talvero_share(bool overlay_off, std::string* why) {
  auto x = XSession::start(true, why);
  if (!x) return std::nullopt;
  talvero::testutil::TempDir dir;
  TestUserFolders user(dir.path());
  user.install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
  if (overlay_off) user.write_settings(talvero::Json{{"overlay_enabled", false}});
  std::vector<std::string> env = x->env();
  for (const std::string& v : user.env()) env.push_back(v);
  env.push_back("NO_AT_BRIDGE=1");
  Process talvero({TALVERO_BINARY, "--background"}, env, false);
  const std::string model = "model ready, overlay visibility synced";
  const std::string mount = "[ui:info] overlay window mounted";
  if (!talvero::testutil::eventually(
          [&] {
            const std::string log = user.session_log();
            return log.find(model) != std::string::npos && log.find(mount) != std::string::npos;
          },
          90s)) {
    *why = "the model did not get ready with the overlay page mounted";
    return std::nullopt;
  }
  return idle_share(talvero.pid());
}

// The floor, talvero with the overlay shown and with it off, by turns in each repetition.
void BM_IdleBesideFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto floor = floor_share(&why);
    if (!floor) return state.SkipWithError(why.c_str());
    auto shown = talvero_share(false, &why);
    if (!shown) return state.SkipWithError(why.c_str());
    auto off = talvero_share(true, &why);
    if (!off) return state.SkipWithError(why.c_str());
    state.counters["floor_cpu_percent"] = *floor;
    state.counters["overlay_shown_cpu_percent"] = *shown;
    state.counters["overlay_off_cpu_percent"] = *off;
    state.SetIterationTime(kSpan.count() * 3.0);
  }
}
BENCHMARK(BM_IdleBesideFloor)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  double before[3] = {0, 0, 0};
  ::getloadavg(before, 3);
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  double after[3] = {0, 0, 0};
  ::getloadavg(after, 3);
  std::printf("machine: %u cores, load average %.1f before and %.1f after the run\n",
              std::thread::hardware_concurrency(), before[0], after[0]);
  const std::string run = "BM_IdleBesideFloor:";
  if (auto floor = reporter.median(run + "floor_cpu_percent")) {
    std::printf("idle floor, a WebKitGTK window with a static page: %.2f %% of a core\n", *floor);
  }
  talvero::bench::print_floor("idle CPU with the overlay shown, whole process tree",
                              reporter.median(run + "overlay_shown_cpu_percent"), 1.0,
                              "% of a core");
  if (auto off = reporter.median(run + "overlay_off_cpu_percent")) {
    std::printf("idle CPU with the overlay switched off: %.2f %% of a core\n", *off);
  }
  return 0;
}
