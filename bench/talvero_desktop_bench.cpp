// talvero on the desktop backend (GTK, WebKitGTK) on a private Xvfb with openbox, started to
// show its main window: the time from exec to each page's "mounted" line and to the main
// window's show, the memory (PSS) of talvero with its web processes once idle, beside the web
// backend's (whose pages live in a browser, so only the program itself counts there), and how
// often and how long one of our tasks held the GTK loop past 50 ms meanwhile (goal: never; the
// longest hold is printed beside the 50 ms goal, and each task that held it by name). The main
// window's first frame (its show, which waits for the page's first frames) beside a minimal
// WebKitGTK window's with one static page: goal within 1.5 x.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "bench_floors.h"
#include "process_tree.h"
#include "talvero/common/testing.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string session_log(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "logs", ec)) {
    all += talvero::testutil::read_file(entry.path());
  }
  return all;
}

// Proportional set size of a process in KiB.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

using talvero::bench::process_tree;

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

struct Run {
  std::unique_ptr<talvero::fernhand_e2e::XSession> x;
  talvero::testutil::TempDir dir;
  std::unique_ptr<talvero::fernhand_e2e::Process> talvero;
};

std::unique_ptr<Run> start(const std::string& shell, std::string* why) {
  auto run = std::make_unique<Run>();
  run->x = talvero::fernhand_e2e::XSession::start(true, why);
  if (!run->x) return nullptr;
  fs::create_directories(run->dir / "xdg");
  fs::permissions(run->dir / "xdg", fs::perms::owner_all);
  std::vector<std::string> env = run->x->env();
  for (std::string v :
       {"TALVERO_SHELL=" + shell, "TALVERO_DATA_ROOT=" + (run->dir / "roaming").string(),
        "LOCALAPPDATA=" + (run->dir / "local").string(), "HOME=" + (run->dir / "home").string(),
        "XDG_CONFIG_HOME=" + (run->dir / "config").string(),
        "XDG_RUNTIME_DIR=" + (run->dir / "xdg").string(),
        "TALVERO_LEGACY_QVR_ROOT=" + (run->dir / "legacy").string(), std::string("NO_AT_BRIDGE=1"),
        std::string("TALVERO_SHELL_PORT=0")}) {
    env.push_back(v);
  }
  run->talvero = std::make_unique<talvero::fernhand_e2e::Process>(
      std::vector<std::string>{TALVERO_BINARY}, env, false);
  return run;
}

// Milliseconds from exec to the first log line holding `text`; negative when none came.
double wait_for_line(const Run& run, const std::string& text, Clock::time_point started) {
  while (Clock::now() - started < 30s) {
    if (session_log(run.dir / "roaming").find(text) != std::string::npos) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void BM_GtkPagesAndMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto started = Clock::now();
    auto run = start("gtk", &why);
    if (!run) return state.SkipWithError(why.c_str());
    for (const char* page : {"main", "overlay", "correction"}) {
      state.counters[std::string(page) + "_mounted_ms"] =
          wait_for_line(*run, std::string("[ui:info] ") + page + " window mounted", started);
    }
    state.counters["main_shown_ms"] = wait_for_line(*run, "[app] main window shown (", started);
    std::this_thread::sleep_for(5s);  // idle
    long total = 0;
    for (pid_t pid : process_tree(run->talvero->pid())) total += pss_kib(pid);
    state.counters["pss_mib"] = total / 1024.0;
    // Goal: none of our tasks holds the GTK loop past 50 ms; each one that does is logged with
    // what it was.
    LoopHolds holds = loop_holds(session_log(run->dir / "roaming"));
    state.counters["loop_holds_over_50ms"] = static_cast<double>(holds.count);
    state.counters["longest_loop_hold_ms"] = holds.longest_ms;
    state.counters["loop_hold_goal_ms"] = 50;
    for (const auto& [name, ms] : holds.by_task) {
      std::fprintf(stderr, "loop held for %d ms by: %s\n", ms, name.c_str());
    }
    state.SetIterationTime(state.counters["main_shown_ms"] / 1000.0);
  }
}
BENCHMARK(BM_GtkPagesAndMemory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void BM_WebBackendMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto started = Clock::now();
    auto run = start("web", &why);
    if (!run) return state.SkipWithError(why.c_str());
    double finished = wait_for_line(*run, "[app] setup finished", started);
    std::this_thread::sleep_for(5s);
    state.counters["pss_mib"] = pss_kib(run->talvero->pid()) / 1024.0;
    state.SetIterationTime(finished / 1000.0);
  }
}
BENCHMARK(BM_WebBackendMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor of the first frame: exec to a minimal WebKitGTK window's first frame.
void BM_MinimalWebKitWindowFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto x = talvero::fernhand_e2e::XSession::start(true, &why);
    if (!x) return state.SkipWithError(why.c_str());
    talvero::testutil::TempDir dir;
    std::vector<std::string> env = x->env();
    env.push_back("HOME=" + dir.path().string());
    env.push_back("NO_AT_BRIDGE=1");
    auto started = Clock::now();
    talvero::fernhand_e2e::Process window({MINIMAL_WEBKIT_WINDOW}, env);
    auto line = window.read_line(30s);
    if (!line || *line != "first frame") return state.SkipWithError("no first frame");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    state.counters["first_frame_ms"] = ms;
    state.SetIterationTime(ms / 1000.0);
    window.wait(10s);
  }
}
BENCHMARK(BM_MinimalWebKitWindowFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  talvero::bench::print_ratio_floor("main window first frame (exec to shown)",
                                    reporter.median("BM_GtkPagesAndMemory:main_shown_ms"), 1.5,
                                    "a minimal WebKitGTK window's first frame",
                                    reporter.median("BM_MinimalWebKitWindowFloor:first_frame_ms"),
                                    "ms");
  talvero::bench::print_floor("longest GTK loop hold at start",
                              reporter.median("BM_GtkPagesAndMemory:longest_loop_hold_ms"), 50,
                              "ms");
  return 0;
}
