// The engine's two steady costs, medians of their repetitions:
// - the 20 ms hotkey poll while nothing is pressed, as CPU time per hour of idle (counter
//   cpu_ms_per_hour): on the fake keyboard (the listener's own work, an hour of ticks on a fake
//   clock), and the listener's thread as the program runs it, on the X11 keyboard of a private
//   Xvfb for three real seconds per repetition (scaled to the hour, and as core_percent),
//   beside its floor in the same seconds: a thread that only sleeps 20 ms at a time;
// - the recorder on 48 kHz stereo float input in 10 ms buffers, as CPU time per minute of
//   audio (the benchmark's CPU time: one iteration is one minute).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stop_token>
#include <thread>

#include "bench_floors.h"
#include "talvero/common/clock.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/platform/fake_audio.h"
#include "talvero/platform/fake_keyboard.h"
#include "talvero/platform/x11_keyboard.h"
#include "xvfb_display.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs `ticks` idle ticks of the listener with the default combinations, 20 ms apart on a fake
// clock, and returns the thread's CPU milliseconds.
double idle_ticks(platform::KeyState& keys, int ticks) {
  FakeClock clock;
  HotkeyCaptureFlags flags;
  HotkeyState state({[] {}, [] {}, [] {}}, parse_hotkey_combo(kDefaultRecordHotkey),
                    parse_hotkey_combo(kDefaultCorrectionHotkey), clock.mono_now());
  const double start = thread_cpu_ms();
  for (int i = 0; i < ticks; ++i) {
    state.poll_once(keys, clock, flags);
    clock.sleep_for(20ms);
  }
  return thread_cpu_ms() - start;
}

constexpr int kTicksPerHour = 3600 * 50;

void BM_HotkeyPollIdleHour_FakeKeyboard(benchmark::State& state) {
  platform::FakeKeyboard keys;
  for (auto _ : state) state.counters["cpu_ms_per_hour"] = idle_ticks(keys, kTicksPerHour);
}
BENCHMARK(BM_HotkeyPollIdleHour_FakeKeyboard)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Runs `body` on a thread of its own for three seconds and, at the same time, its floor: a thread
// that only sleeps 20 ms at a time, the least any 20 ms tick can cost. Both share whatever else
// the machine does then. Counters from the threads' CPU time: cpu_ms_per_hour and core_percent
// of `body`, floor_core_percent of the sleeper.
void idle_beside_floor_for_3s(benchmark::State& state,
                              const std::function<void(std::stop_token)>& body) {
  const auto on_thread = [](const std::function<void(std::stop_token)>& run, double& cpu_ms) {
    return std::jthread([&run, &cpu_ms](std::stop_token stop) {
      const double start = thread_cpu_ms();
      run(stop);
      cpu_ms = thread_cpu_ms() - start;
    });
  };
  const std::function<void(std::stop_token)> sleeper = [](std::stop_token stop) {
    while (!stop.stop_requested()) system_clock().sleep_for(20ms);
  };
  double cpu_ms = 0, floor_cpu_ms = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread measured = on_thread(body, cpu_ms);
    std::jthread floor = on_thread(sleeper, floor_cpu_ms);
    std::this_thread::sleep_for(3s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["cpu_ms_per_hour"] = cpu_ms / seconds * 3600;
  state.counters["core_percent"] = cpu_ms / 1000 / seconds * 100;
  state.counters["floor_core_percent"] = floor_cpu_ms / 1000 / seconds * 100;
}

void BM_HotkeyPollIdleHour_X11(benchmark::State& state) {
  platform::XvfbDisplay xvfb;
  if (xvfb.name().empty()) return state.SkipWithError("Xvfb could not be started");
  auto keys = platform::X11Keyboard::open(xvfb.name().c_str());
  if (!keys) return state.SkipWithError(keys.error().c_str());
  HotkeyCaptureFlags flags;
  HotkeyState hotkeys({[] {}, [] {}, [] {}}, parse_hotkey_combo(kDefaultRecordHotkey),
                      parse_hotkey_combo(kDefaultCorrectionHotkey), system_clock().mono_now());
  for (auto _ : state) {
    idle_beside_floor_for_3s(state, [&](std::stop_token stop) {
      hotkey_poll_loop(hotkeys, **keys, system_clock(), flags, stop);
    });
  }
}
BENCHMARK(BM_HotkeyPollIdleHour_X11)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_RecorderMinute48kStereoFloat(benchmark::State& state) {
  std::vector<float> samples;
  samples.reserve(48000 * 60 * 2);
  for (int i = 0; i < 48000 * 60; ++i) {
    const float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    samples.push_back(v);
    samples.push_back(-v);
  }
  platform::FakeAudioHost host;
  auto mic = host.add_microphone("Mic");
  mic->set_signal(platform::FakeSignal::f32(48000, 2, samples));
  mic->set_buffer_frames(480);
  FakeClock clock;
  MicRecorder recorder(host, clock, true);
  recorder.set_level_callback([](float peak, float rms) { benchmark::DoNotOptimize(peak + rms); });
  std::size_t recorded = 0;
  for (auto _ : state) {
    mic->rewind();
    if (!recorder.start(std::nullopt).ok()) state.SkipWithError("the recorder did not start");
    mic->pump(SIZE_MAX, &clock);
    recorder.stop();
    recorded = recorder.take_samples().size();
  }
  if (recorded != 16000u * 60) state.SkipWithError("the minute did not come out as 960000 samples");
}
BENCHMARK(BM_RecorderMinute48kStereoFloat)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::engine

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const auto poll = reporter.median("BM_HotkeyPollIdleHour_X11:core_percent");
  const auto sleep = reporter.median("BM_HotkeyPollIdleHour_X11:floor_core_percent");
  talvero::bench::print_floor("idle hotkey poll on X11", poll, 0.25, "% of a core");
  if (poll && sleep && *sleep > 0) {
    std::printf("beside a bare 20 ms sleep: %.3g %% of a core (the poll %.2f x)\n", *sleep,
                *poll / *sleep);
  }
  return 0;
}
