// The engine's two steady costs, medians of their repetitions:
// - the 20 ms hotkey poll while nothing is pressed, as CPU time per hour of idle (counter
//   cpu_ms_per_hour): on the fake keyboard (the listener's own work), and on a private Xvfb
//   through XQueryKeymap (six simulated seconds per repetition, scaled to the hour);
// - the recorder on 48 kHz stereo float input in 10 ms buffers, as CPU time per minute of
//   audio (the benchmark's CPU time: one iteration is one minute).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <numbers>
#include <thread>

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
// clock, and returns the thread's CPU milliseconds. `real_gap` of real time (not CPU time)
// passes between ticks, so the X11 keyboard, which reuses a reading for 10 ms, reads afresh at
// every tick as it does at 20 ms spacing.
double idle_ticks(platform::KeyState& keys, int ticks,
                  std::chrono::microseconds real_gap = std::chrono::microseconds(0)) {
  FakeClock clock;
  HotkeyCaptureFlags flags;
  HotkeyState state({[] {}, [] {}, [] {}}, parse_hotkey_combo(kDefaultRecordHotkey),
                    parse_hotkey_combo(kDefaultCorrectionHotkey), clock.mono_now());
  const double start = thread_cpu_ms();
  for (int i = 0; i < ticks; ++i) {
    state.poll_once(keys, clock, flags);
    clock.sleep_for(20ms);
    if (real_gap.count() > 0) std::this_thread::sleep_for(real_gap);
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

void BM_HotkeyPollIdleHour_X11(benchmark::State& state) {
  platform::XvfbDisplay xvfb;
  if (xvfb.name().empty()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  auto keys = platform::X11Keyboard::open(xvfb.name().c_str());
  if (!keys) {
    state.SkipWithError(keys.error().c_str());
    return;
  }
  for (auto _ : state) {
    // Six simulated seconds, scaled to the hour.
    state.counters["cpu_ms_per_hour"] = idle_ticks(**keys, kTicksPerHour / 600, 10200us) * 600;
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

BENCHMARK_MAIN();
