// talvero on the desktop backend (GTK, WebKitGTK) on a private Xvfb with openbox, started to
// show its main window: the time from exec to each page's "mounted" line (every page loads at
// start, the overlay's and the correction's after the main window's first frames) and to the
// main window's show, the memory (PSS) of talvero with its web processes once idle, beside the
// web backend's (whose pages live in a browser, so only the program itself counts there), and
// how often and how long one of our tasks held the GTK loop past 50 ms meanwhile (goal: never;
// the longest hold is printed beside the 50 ms goal, and each task that held it by name).
//
// The main window's first frame: exec to its show, which waits for the page's first two frames
// ("main window shown (ui ready)" in the session log), beside a minimal WebKitGTK window with one
// static page, set up as the shell sets up the main window and its view (no hardware
// acceleration, transparent, undecorated), exec to its first two frames; goal within 1.5 x. The
// two run by turns in each repetition, so both see the same load of the machine. A start that
// never shows the window counts as not measured, never as met.
//
// The overlay at the first dictation: with an installed package (the scripted sidecar, which
// answers at once), exec to the overlay being shown with its page drawn: the later of the model's
// "ready" mark (the show) and the overlay page's mount.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "process_tree.h"
#include "support/test_user_folders.h"
#include "talvero/common/testing.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using talvero::e2e::Recognizer;
using talvero::e2e::TestUserFolders;

std::string session_log(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "logs", ec)) {
    all += talvero::testutil::read_file(entry.path());
  }
  return all;
}

using talvero::bench::pss_kib;
using talvero::bench::tree_pss_mib;

// The log's "[shell] a task held the loop for N ms: NAME" lines: how many, the longest, and the
// longest of each task.
struct LoopHolds {
  std::size_t count = 0;
  int longest_ms = 0;
  std::map<std::string, int> by_task;
};

LoopHolds loop_holds(const std::string& log) {
  static const std::regex line(R"(\[shell\] a task held the loop for (\d+) ms: ([^\n]*))");
  LoopHolds holds;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    int ms = std::stoi((*it)[1]);
    ++holds.count;
    holds.longest_ms = std::max(holds.longest_ms, ms);
    int& of_task = holds.by_task[(*it)[2]];
    of_task = std::max(of_task, ms);
  }
  return holds;
}

double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// talvero on a desktop of its own; `started` is its exec, after the X server and the window
// manager are up.
struct Run {
  std::unique_ptr<talvero::fernhand_e2e::XSession> x;
  talvero::testutil::TempDir dir;
  std::unique_ptr<TestUserFolders> user;
  std::unique_ptr<talvero::fernhand_e2e::Process> talvero;
  Clock::time_point started;

  fs::path data_root() const { return user->data_root(); }

  // Milliseconds from exec to the first log line holding each of `texts`, looked for all at
  // once; a text that has not come within `timeout` from now is missing from the answer.
  std::map<std::string, double> wait_for_lines(const std::vector<std::string>& texts,
                                               std::chrono::milliseconds timeout) const {
    std::map<std::string, double> seen;
    const auto until = Clock::now() + timeout;
    do {
      const std::string log = session_log(data_root());
      const double now = ms_since(started);
      for (const auto& text : texts) {
        if (!seen.count(text) && log.find(text) != std::string::npos) seen[text] = now;
      }
      if (seen.size() == texts.size()) break;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return seen;
  }

  std::optional<double> wait_for_line(const std::string& text,
                                      std::chrono::milliseconds timeout) const {
    auto seen = wait_for_lines({text}, timeout);
    if (seen.empty()) return std::nullopt;
    return seen.begin()->second;
  }
};

struct StartOptions {
  std::string shell = "gtk";
  std::vector<std::string> args;
  bool installed = false;  // a package with the scripted sidecar
};

std::unique_ptr<Run> start(const StartOptions& options, std::string* why) {
  auto run = std::make_unique<Run>();
  run->x = talvero::fernhand_e2e::XSession::start(true, why);
  if (!run->x) return nullptr;
  run->user = std::make_unique<TestUserFolders>(run->dir.path());
  if (options.installed) run->user->install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
  std::vector<std::string> env = run->x->env();
  for (std::string v : run->user->env()) env.push_back(v);
  for (std::string v : {"TALVERO_SHELL=" + options.shell, std::string("NO_AT_BRIDGE=1"),
                        std::string("TALVERO_SHELL_PORT=0")}) {
    env.push_back(v);
  }
  std::vector<std::string> argv{TALVERO_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  run->started = Clock::now();
  run->talvero = std::make_unique<talvero::fernhand_e2e::Process>(argv, env, false);
  return run;
}

// Exec to the main window's first frame on screen: its show, and the page's report of its first
// frames (the show waits for it, unless the 3.5 s time-out came first); none when either is
// missing. `also` are looked for meanwhile, into `seen`.
const std::string kShown = "[app] main window shown (";
const std::string kDrawn = "[app] ui reported first frame";

std::optional<double> main_first_frame(const Run& run, std::vector<std::string> also = {},
                                       std::map<std::string, double>* seen = nullptr) {
  also.push_back(kShown);
  also.push_back(kDrawn);
  auto lines = run.wait_for_lines(also, 30s);
  if (seen) *seen = lines;
  if (!lines.count(kShown) || !lines.count(kDrawn)) return std::nullopt;
  return std::max(lines[kShown], lines[kDrawn]);
}

// Exec to a minimal WebKitGTK window's first frame, on a desktop of its own.
std::optional<double> minimal_window_first_frame(std::string* why) {
  auto x = talvero::fernhand_e2e::XSession::start(true, why);
  if (!x) return std::nullopt;
  talvero::testutil::TempDir dir;
  std::vector<std::string> env = x->env();
  env.push_back("HOME=" + dir.path().string());
  env.push_back("NO_AT_BRIDGE=1");
  auto started = Clock::now();
  talvero::fernhand_e2e::Process window({MINIMAL_WEBKIT_WINDOW}, env);
  auto line = window.read_line(30s);
  if (!line || *line != "first frame") {
    *why = "the minimal window drew no first frame";
    return std::nullopt;
  }
  double ms = ms_since(started);
  window.wait(10s);
  return ms;
}

// The floor of the first frame and talvero's, by turns in each repetition.
void BM_MainFirstFrameBesideFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto floor = minimal_window_first_frame(&why);
    if (!floor) return state.SkipWithError(why.c_str());
    auto run = start({}, &why);
    if (!run) return state.SkipWithError(why.c_str());
    auto frame = main_first_frame(*run);
    if (!frame) return state.SkipWithError("the main window did not show its first frame");
    state.counters["floor_first_frame_ms"] = *floor;
    state.counters["main_first_frame_ms"] = *frame;
    state.counters["ratio"] = *frame / *floor;
    state.SetIterationTime(*frame / 1000.0);
  }
}
BENCHMARK(BM_MainFirstFrameBesideFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

void BM_GtkPagesAndMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto run = start({}, &why);
    if (!run) return state.SkipWithError(why.c_str());
    std::map<std::string, double> seen;
    const std::vector<std::string> pages{"main", "overlay", "correction"};
    std::vector<std::string> mounts;
    for (const auto& page : pages) mounts.push_back("[ui:info] " + page + " window mounted");
    auto frame = main_first_frame(*run, mounts, &seen);
    if (!frame) return state.SkipWithError("the main window did not show its first frame");
    state.counters["main_first_frame_ms"] = *frame;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!seen.count(mounts[i])) seen.merge(run->wait_for_lines({mounts[i]}, 10s));
      if (!seen.count(mounts[i]))
        return state.SkipWithError((pages[i] + " page not mounted").c_str());
      state.counters[pages[i] + "_mounted_ms"] = seen[mounts[i]];
    }
    std::this_thread::sleep_for(5s);  // idle
    state.counters["pss_mib"] = tree_pss_mib(run->talvero->pid());
    // Goal: none of our tasks holds the GTK loop past 50 ms; each one that does is logged with
    // what it was.
    LoopHolds holds = loop_holds(session_log(run->data_root()));
    state.counters["loop_holds_over_50ms"] = static_cast<double>(holds.count);
    state.counters["longest_loop_hold_ms"] = holds.longest_ms;
    state.counters["loop_hold_goal_ms"] = 50;
    for (const auto& [name, ms] : holds.by_task) {
      std::fprintf(stderr, "loop held for %d ms by: %s\n", ms, name.c_str());
    }
    state.SetIterationTime(*frame / 1000.0);
  }
}
BENCHMARK(BM_GtkPagesAndMemory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// With a package installed: exec to the overlay shown (the model's ready mark) with its page
// mounted, on a start that shows the main window (0) and on one with "--background" (1).
void BM_OverlayReadyAtFirstDictation(benchmark::State& state) {
  const bool background = state.range(0) == 1;
  for (auto _ : state) {
    std::string why;
    StartOptions options;
    options.installed = true;
    if (background) options.args = {"--background"};
    auto run = start(options, &why);
    if (!run) return state.SkipWithError(why.c_str());
    const std::string model = "model ready, overlay visibility synced";
    const std::string mount = "[ui:info] overlay window mounted";
    auto seen = run->wait_for_lines({model, mount}, 60s);
    if (!seen.count(model)) {
      return state.SkipWithError(session_log(run->data_root()).find("[runtime] failed to start") !=
                                         std::string::npos
                                     ? "the engine failed to start"
                                     : "the model did not get ready");
    }
    if (!seen.count(mount)) return state.SkipWithError("the overlay page did not mount");
    state.counters["model_ready_ms"] = seen[model];
    state.counters["overlay_mounted_ms"] = seen[mount];
    const double shown_drawn = std::max(seen[model], seen[mount]);
    state.counters["overlay_ready_ms"] = shown_drawn;
    state.SetIterationTime(shown_drawn / 1000.0);
  }
}
BENCHMARK(BM_OverlayReadyAtFirstDictation)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void BM_WebBackendMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    StartOptions options;
    options.shell = "web";
    auto run = start(options, &why);
    if (!run) return state.SkipWithError(why.c_str());
    auto finished = run->wait_for_line("[app] setup finished", 30s);
    if (!finished) return state.SkipWithError("the setup did not finish");
    std::this_thread::sleep_for(5s);
    state.counters["pss_mib"] = pss_kib(run->talvero->pid()) / 1024.0;
    state.SetIterationTime(*finished / 1000.0);
  }
}
BENCHMARK(BM_WebBackendMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const std::string paired = "BM_MainFirstFrameBesideFloor";
  talvero::bench::print_ratio_floor(
      "main window first frame (exec to shown)", reporter.median(paired + ":main_first_frame_ms"),
      1.5, "a minimal WebKitGTK window's first frame (the program's view settings)",
      reporter.median(paired + ":floor_first_frame_ms"), "ms");
  talvero::bench::print_floor("longest GTK loop hold at start",
                              reporter.median("BM_GtkPagesAndMemory:longest_loop_hold_ms"), 50,
                              "ms");
  for (const char* start : {"0", "1"}) {
    std::string name =
        std::string("BM_OverlayReadyAtFirstDictation/") + start + ":overlay_ready_ms";
    if (auto ms = reporter.median(name)) {
      std::printf("overlay shown with its page drawn, %s: %.0f ms after exec\n",
                  *start == '0' ? "main window shown at start" : "--background", *ms);
    } else {
      std::printf("overlay shown with its page drawn, %s: not measured\n",
                  *start == '0' ? "main window shown at start" : "--background");
    }
  }
  return 0;
}
