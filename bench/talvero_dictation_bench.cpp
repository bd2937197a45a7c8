// talvero's dictation timed end to end on a private desktop (openbox on Xvfb, a pipe microphone,
// a paste target in front), the record hotkey held and let go through XTest:
//
//   BM_ReleaseToPasted: from letting go of the hotkey until the target has the text, with a
//     sidecar that answers at once (tests/fixtures/fake_sidecar.py): talvero's own overhead
//     (hotkey poll, recorder stop, WAV file, sidecar round trip, history line, fernhand).
//   BM_FernhandAloneToPasted: the floor: fernhand started by itself against the same target,
//     from its start until the target has the text.
//   BM_ReleaseToPastedOnALoadedDisk and BM_FernhandAloneOnALoadedDisk: the same two, 100 times
//     each while another writer keeps the disk under the data folder busy with fdatasync after
//     every 256 KiB: the slowest of each (counter slowest_ms). The dictation's history line is
//     flushed only once fernhand has been started, so its slowest stays near fernhand's.
//   BM_HotkeyPollIdleInProgram: the share of a core that talvero's idle hotkey poll thread
//     takes, from the kernel's account of that thread over 5 s.
//   BM_AudioStackFootprint: the shared libraries talvero has mapped and its resident memory
//     after its dictations, beside the same figures taken before its first one.
//   BM_ReleaseToText/30 and /4: the CPU profile with the tone-code recognizer, from letting go
//     until "runtime:transcript" arrives, after a 30 s and a 4 s recording. The long one is
//     mostly transcribed while it is being made (only its last window is left at the release),
//     so its wait stays close to that of the short one, which is transcribed whole.
//
// "Until the target has the text" is the paste target's report of the pasted bytes, which
// comes just before fernhand writes its "paste: ok" line. Each benchmark reports the median of
// its repetitions, and the run ends with each goal beside its figure ("floor: ..."). Run by hand
// (the 30 s case plays its audio in real time, so a whole run takes about five minutes; a release
// build shows talvero's real speed):
//   cmake --build <build dir> --target talvero_dictation_bench
//   <build dir>/bench/talvero_dictation_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "support/dictation_desk.h"
#include "talvero/common/result.h"
#include "talvero/common/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvero::Json;
using talvero::Result;
using talvero::e2e::DictationDesk;
using talvero::e2e::Recognizer;
using talvero::e2e::Samples;
using talvero::e2e::silence_ms;
using talvero::e2e::tone_code;

const std::string kFakeText = "fake transcript";  // the fake sidecar's answer

// The distinct shared libraries a process has mapped and its resident set in kB.
struct Footprint {
  double libraries = 0;
  double rss_kb = 0;
};

Footprint footprint_of(pid_t pid) {
  Footprint out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> libraries;
  std::ifstream maps(proc / "maps");
  for (std::string line; std::getline(maps, line);) {
    const auto path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) {
      libraries.insert(line.substr(path));
    }
  }
  out.libraries = static_cast<double>(libraries.size());
  std::ifstream rollup(proc / "smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:")) out.rss_kb = std::stod(line.substr(4));
  }
  return out;
}

// One desk with talvero running on it, kept for all repetitions of a benchmark.
struct RunningDesk {
  talvero::testutil::TempDir dir;
  std::unique_ptr<DictationDesk> desk;
  std::unique_ptr<talvero::testing::EventStream> events;
  std::string why;
  Footprint before_recording;  // once the engine is ready, before the first dictation
};

std::unique_ptr<RunningDesk> start_desk(std::string_view profile, Recognizer recognizer) {
  auto running = std::make_unique<RunningDesk>();
  running->desk = DictationDesk::open(running->dir.path(), &running->why);
  if (!running->desk) return running;
  running->desk->user().install_package(profile, recognizer);
  running->desk->user().write_settings(Json{{"hotkey", talvero::e2e::kRecordHotkey}});
  if (!running->desk->start_talvero()) {
    running->why = "talvero did not start serving";
    running->desk.reset();
    return running;
  }
  running->events = running->desk->talvero().events();
  Json status = running->desk->talvero().wait_for_runtime_start(60s);
  if (status != Json{{"ready", true}, {"error", nullptr}}) {
    running->why = "the engine did not get ready: " + status.dump();
    running->desk.reset();
    return running;
  }
  running->before_recording = footprint_of(running->desk->talvero().pid());
  return running;
}

// The desk of a profile and recognizer, started at first use.
RunningDesk& desk_for(std::string_view profile, Recognizer recognizer) {
  static std::map<std::string, std::unique_ptr<RunningDesk>> desks;
  auto& slot = desks[std::string(profile) + (recognizer == Recognizer::kToneCode ? "/tones" : "")];
  if (!slot) slot = start_desk(profile, recognizer);
  return *slot;
}

// Waits until the dictation has ended, so the next press starts a new one.
bool wait_for_idle(talvero::testing::EventStream& events) {
  while (auto state = talvero::e2e::next_event(events, "runtime:state", 60s)) {
    if ((*state)["payload"]["state"] == "idle") return true;
  }
  return false;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One dictation of the fake sidecar's text: the seconds from letting go until the target has
// the text, or what went wrong.
Result<double, std::string> release_to_pasted(RunningDesk& running) {
  if (!running.desk->dictate(*running.events, silence_ms(500))) {
    return talvero::err(std::string("no recording began"));
  }
  const auto released = Clock::now();
  auto said = running.desk->target_says(30s);
  const double elapsed = seconds_since(released);
  if (said != "pasted " + std::to_string(kFakeText.size())) {
    return talvero::err(std::string("the text did not arrive in the target"));
  }
  if (!wait_for_idle(*running.events))
    return talvero::err(std::string("the dictation did not end"));
  return elapsed;
}

// fernhand started by itself with the same text against the same target: the seconds from its
// start until the target has the text.
Result<double, std::string> fernhand_alone_to_pasted(RunningDesk& running) {
  const fs::path text = running.dir / "text.txt";
  if (!fs::exists(text)) std::ofstream(text, std::ios::binary) << kFakeText;
  const auto started = Clock::now();
  talvero::fernhand_e2e::Process fernhand(
      {FERNHAND_BINARY, "--hwnd=" + std::to_string(running.desk->target()), "--method=ctrl+v",
       text.string()},
      running.desk->x().env());
  auto said = running.desk->target_says(30s);
  const double elapsed = seconds_since(started);
  if (said != "pasted " + std::to_string(kFakeText.size())) {
    return talvero::err(std::string("the text did not arrive in the target"));
  }
  if (fernhand.wait(5s) != 0) return talvero::err(std::string("fernhand failed"));
  return elapsed;
}

using Road = Result<double, std::string> (*)(RunningDesk&);

void time_each(benchmark::State& state, Road road) {
  RunningDesk& running = desk_for("nvidia-gpu", Recognizer::kAnswersAtOnce);
  if (!running.desk) return state.SkipWithError(running.why.c_str());
  for (auto _ : state) {
    auto elapsed = road(running);
    if (!elapsed) return state.SkipWithError(elapsed.error().c_str());
    state.SetIterationTime(*elapsed);
  }
}

void BM_ReleaseToPasted(benchmark::State& state) { time_each(state, release_to_pasted); }
BENCHMARK(BM_ReleaseToPasted)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_FernhandAloneToPasted(benchmark::State& state) {
  time_each(state, fernhand_alone_to_pasted);
}
BENCHMARK(BM_FernhandAloneToPasted)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Another program loading the disk under the data folder: 256 KiB at a time, each followed by
// fdatasync, round and round over one file of 64 MiB, until it is stopped or 20 minutes have
// passed.
class DiskLoad {
 public:
  explicit DiskLoad(fs::path file)
      : file_(std::move(file)), thread_([this](std::stop_token stop) { write(stop); }) {}
  ~DiskLoad() {
    thread_.request_stop();
    thread_.join();
    fs::remove(file_);
  }
  DiskLoad(const DiskLoad&) = delete;
  DiskLoad& operator=(const DiskLoad&) = delete;

 private:
  void write(std::stop_token stop) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk(256 << 10, 'x');
    const off_t size = off_t{64} << 20;
    const auto until = Clock::now() + 20min;
    for (off_t at = 0; !stop.stop_requested() && Clock::now() < until;
         at = (at + static_cast<off_t>(chunk.size())) % size) {
      if (::pwrite(fd, chunk.data(), chunk.size(), at) < 0 || ::fdatasync(fd) != 0) break;
    }
    ::close(fd);
  }

  fs::path file_;
  std::jthread thread_;
};

// 100 dictations, or 100 runs of fernhand alone, while the disk is loaded: the slowest and the
// median in ms.
void time_100_on_a_loaded_disk(benchmark::State& state, Road road) {
  RunningDesk& running = desk_for("nvidia-gpu", Recognizer::kAnswersAtOnce);
  if (!running.desk) return state.SkipWithError(running.why.c_str());
  for (auto _ : state) {
    DiskLoad load(running.desk->user().data_root() / "disk-load.bin");
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto elapsed = road(running);
      if (!elapsed) return state.SkipWithError(elapsed.error().c_str());
      ms.push_back(*elapsed * 1000);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["slowest_ms"] = ms.back();
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}

void BM_ReleaseToPastedOnALoadedDisk(benchmark::State& state) {
  time_100_on_a_loaded_disk(state, release_to_pasted);
}
BENCHMARK(BM_ReleaseToPastedOnALoadedDisk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FernhandAloneOnALoadedDisk(benchmark::State& state) {
  time_100_on_a_loaded_disk(state, fernhand_alone_to_pasted);
}
BENCHMARK(BM_FernhandAloneOnALoadedDisk)->Iterations(1)->Unit(benchmark::kSecond);

// A thread as the kernel accounts it: CPU time in ns and how many times it was put on a CPU.
struct ThreadRuns {
  double cpu_ns = 0;
  double runs = 0;
};

std::optional<ThreadRuns> thread_runs(const fs::path& task) {
  ThreadRuns out;
  double waited_ns = 0;
  if (std::ifstream(task / "schedstat") >> out.cpu_ns >> waited_ns >> out.runs) return out;
  return std::nullopt;
}

// talvero's thread named `name` (as the kernel keeps it: 15 bytes).
std::optional<ThreadRuns> thread_runs(pid_t pid, const std::string& name) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name.substr(0, 15)) return thread_runs(task.path());
  }
  return std::nullopt;
}

// The idle hotkey poll inside the running program (no key held, nothing recording), as the
// share of one core that its thread takes (counter core_percent), beside its floor in the same
// seconds: a thread here that only sleeps 20 ms at a time (floor_core_percent). The times each
// was put on a CPU per 20 ms (runs_per_tick, floor_runs_per_tick) bend little with load.
void BM_HotkeyPollIdleInProgram(benchmark::State& state) {
  RunningDesk& running = desk_for("nvidia-gpu", Recognizer::kAnswersAtOnce);
  if (!running.desk) return state.SkipWithError(running.why.c_str());
  const pid_t pid = running.desk->talvero().pid();
  for (auto _ : state) {
    const auto before = thread_runs(pid, "talvero-hotkey-poll");
    const auto started = Clock::now();
    std::optional<ThreadRuns> floor;
    {
      std::jthread sleeper([&floor](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(20ms);
        floor = thread_runs(fs::path("/proc/thread-self"));
      });
      std::this_thread::sleep_for(5s);
    }
    const double seconds = seconds_since(started);
    const auto after = thread_runs(pid, "talvero-hotkey-poll");
    if (!before || !after) return state.SkipWithError("no hotkey poll thread in talvero");
    if (!floor) return state.SkipWithError("the floor thread's account could not be read");
    const double ticks = seconds / 0.020;
    state.counters["core_percent"] = (after->cpu_ns - before->cpu_ns) / 1e9 / seconds * 100;
    state.counters["floor_core_percent"] = floor->cpu_ns / 1e9 / seconds * 100;
    state.counters["runs_per_tick"] = (after->runs - before->runs) / ticks;
    state.counters["floor_runs_per_tick"] = floor->runs / ticks;
  }
}
BENCHMARK(BM_HotkeyPollIdleInProgram)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// What the audio stack adds to talvero: libraries and resident memory after the dictations of
// BM_ReleaseToPasted (counters libraries, rss_mb), and before the first one (libraries_before,
// rss_mb_before).
void BM_AudioStackFootprint(benchmark::State& state) {
  RunningDesk& running = desk_for("nvidia-gpu", Recognizer::kAnswersAtOnce);
  if (!running.desk) return state.SkipWithError(running.why.c_str());
  if (!running.desk->dictate(*running.events, silence_ms(500))) {
    return state.SkipWithError("no recording began");
  }
  if (!wait_for_idle(*running.events)) return state.SkipWithError("the dictation did not end");
  for (auto _ : state) {
    const Footprint after = footprint_of(running.desk->talvero().pid());
    state.counters["libraries"] = after.libraries;
    state.counters["rss_mb"] = after.rss_kb / 1024;
    state.counters["libraries_before"] = running.before_recording.libraries;
    state.counters["rss_mb_before"] = running.before_recording.rss_kb / 1024;
  }
}
BENCHMARK(BM_AudioStackFootprint)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// Sentences 1.2 s apart, so the streaming watcher finds a pause every few seconds.
Samples spoken(const std::vector<std::string>& sentences) {
  Samples audio = silence_ms(200);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    audio = talvero::e2e::concat({audio, silence_ms(i > 0 ? 1200 : 0), tone_code(sentences[i])});
  }
  return talvero::e2e::concat({audio, silence_ms(800)});
}

// Words of at most 380 ms, which survive the CPU profile's resampling (see dictation_e2e_test).
const std::vector<std::string> kLongSpeech = {  // 31 s
    "Guten Morgen Welt.",   "Das ist ein Test.",  "Heute dann weiter.",
    "Ich und du schön.",    "Wir Grüße Hallo.",   "Guten Morgen und dann weiter.",
    "Das ist heute schön.", "Ich Grüße du.",      "Hallo Welt und wir.",
    "Test ein ist das.",    "Weiter dann heute.", "Schön Grüße guten Morgen.",
    "Wir und ich."};
const std::vector<std::string> kShortSpeech = {
    "Guten Morgen Welt. Das ist ein Test heute."};  // 4 s

void BM_ReleaseToText(benchmark::State& state) {
  RunningDesk& running = desk_for("cpu", Recognizer::kToneCode);
  if (!running.desk) return state.SkipWithError(running.why.c_str());
  const auto& sentences = state.range(0) == 30 ? kLongSpeech : kShortSpeech;
  const Samples audio = spoken(sentences);
  std::string expected;
  for (const std::string& sentence : sentences) {
    expected += (expected.empty() ? "" : " ") + sentence;
  }
  state.counters["recording_s"] = static_cast<double>(audio.size()) / 16000;
  for (auto _ : state) {
    if (!running.desk->dictate(*running.events, audio)) {
      return state.SkipWithError("no recording began");
    }
    const auto released = Clock::now();
    auto transcript = talvero::e2e::next_event(*running.events, "runtime:transcript", 60s);
    const double elapsed = seconds_since(released);
    if (!transcript) return state.SkipWithError("no text came");
    if ((*transcript)["payload"]["text"] != expected) {
      return state.SkipWithError(("wrong text: " + (*transcript)["payload"].dump()).c_str());
    }
    state.SetIterationTime(elapsed);
    running.desk->target_says(10s);
    if (!wait_for_idle(*running.events)) return state.SkipWithError("the dictation did not end");
  }
}
BENCHMARK(BM_ReleaseToText)
    ->Arg(30)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  using talvero::bench::print_floor;
  using talvero::bench::print_ratio_floor;
  const auto pasted = reporter.median("BM_ReleaseToPasted");
  const auto alone = reporter.median("BM_FernhandAloneToPasted");
  print_ratio_floor("release to pasted", pasted, 1.3, "fernhand alone", alone, "ms");
  print_floor("release to pasted above fernhand alone",
              pasted && alone ? std::optional<double>(*pasted - *alone) : std::nullopt, 20, "ms");
  const auto loaded = reporter.median("BM_ReleaseToPastedOnALoadedDisk:slowest_ms");
  const auto loaded_alone = reporter.median("BM_FernhandAloneOnALoadedDisk:slowest_ms");
  print_floor(
      "slowest in 100 release to pasted on a loaded disk above fernhand alone's",
      loaded && loaded_alone ? std::optional<double>(*loaded - *loaded_alone) : std::nullopt, 50,
      "ms");
  const auto short_text = reporter.median("BM_ReleaseToText/4");
  print_floor("release to text after 4 s", short_text, 150, "ms");
  print_ratio_floor("release to text after 30 s", reporter.median("BM_ReleaseToText/30"), 1.3,
                    "after 4 s", short_text, "ms");
  const auto poll = reporter.median("BM_HotkeyPollIdleInProgram:core_percent");
  const auto sleep = reporter.median("BM_HotkeyPollIdleInProgram:floor_core_percent");
  print_floor("idle hotkey poll in talvero", poll, 0.25, "% of a core");
  if (poll && sleep && *sleep > 0) {
    std::printf("beside it: a bare 20 ms sleep %.3g %% of a core (the poll %.2f x)\n", *sleep,
                *poll / *sleep);
  }
  const auto runs = reporter.median("BM_HotkeyPollIdleInProgram:runs_per_tick");
  const auto floor_runs = reporter.median("BM_HotkeyPollIdleInProgram:floor_runs_per_tick");
  if (runs && floor_runs) {
    std::printf("times on a CPU per 20 ms: the poll %.2f, the bare sleep %.2f\n", *runs,
                *floor_runs);
  }
  const auto counter = [&](const std::string& name) {
    return reporter.median("BM_AudioStackFootprint:" + name);
  };
  if (const auto libraries = counter("libraries")) {
    std::printf(
        "footprint: after recording %.0f libraries, %.1f MB resident; before recording %.0f "
        "libraries, %.1f MB\n",
        *libraries, counter("rss_mb").value_or(0), counter("libraries_before").value_or(0),
        counter("rss_mb_before").value_or(0));
  }
  return 0;
}
