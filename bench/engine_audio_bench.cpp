// The engine's two steady costs and the hotkey release's delay, medians of their repetitions:
// - the 20 ms hotkey poll while nothing is pressed, as CPU time per hour of idle (counter
//   cpu_ms_per_hour): on the fake keyboard (the listener's own work, an hour of ticks on a fake
//   clock), and the listener's thread as the program runs it, on the X11 keyboard of a private
//   Xvfb for three real seconds per repetition (scaled to the hour, and as core_percent),
//   beside its floor in the same seconds (see BM_HotkeyPollIdleHour_X11);
// - the time from letting go of the record hotkey until its release is reported (see
//   BM_HotkeyReleaseSeen_X11);
// - the recorder on 48 kHz stereo float input in 10 ms buffers, as CPU time per minute of
//   audio (the benchmark's CPU time: one iteration is one minute).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
#include <stop_token>
#include <thread>

#include "bench_floors.h"
#include "talvero/common/channel.h"
#include "talvero/common/clock.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/platform/fake_audio.h"
#include "talvero/platform/fake_keyboard.h"
#include "talvero/platform/x11_keyboard.h"
#include "x11/xvfb_display.h"
// Xlib last: its macros (None, Bool, Status) break the declarations above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// Threads run side by side for three seconds, so they share whatever else the machine does
// then; each counter is one thread's CPU time as a share of a core.
void threads_for_3s(benchmark::State& state,
                    const std::map<std::string, std::function<void(std::stop_token)>>& bodies) {
  std::map<std::string, double> cpu_ms;
  for (const auto& [name, body] : bodies) cpu_ms[name] = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (const auto& [name, body] : bodies) {
      threads.emplace_back([&body, &spent = cpu_ms[name]](std::stop_token stop) {
        const double start = thread_cpu_ms();
        body(stop);
        spent = thread_cpu_ms() - start;
      });
    }
    std::this_thread::sleep_for(3s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const auto& [name, spent] : cpu_ms) state.counters[name] = spent / 1000 / seconds * 100;
}

// Reads keys through the X11 keyboard but cannot wait: the listener sleeps 20 ms and reads the
// key map afresh at every tick, as it did before it waited on key events.
class UnwatchedKeys : public platform::KeyState {
 public:
  explicit UnwatchedKeys(platform::KeyState& keys) : keys_(keys) {}
  bool is_vk_down(platform::VirtualKey vk) override { return keys_.is_vk_down(vk); }

 private:
  platform::KeyState& keys_;
};

// The idle listener thread as the program runs it, on the X11 keyboard of a private Xvfb
// (counters core_percent and cpu_ms_per_hour), beside in the same seconds the same listener
// sleeping 20 ms and asking the server at every tick on a keyboard of its own
// (unwatched_core_percent), and its floor, a thread that only sleeps 20 ms at a time
// (floor_core_percent), the least any 20 ms tick can cost.
void BM_HotkeyPollIdleHour_X11(benchmark::State& state) {
  platform::XvfbDisplay xvfb;
  if (xvfb.name().empty()) return state.SkipWithError("Xvfb could not be started");
  auto keys = platform::X11Keyboard::open(xvfb.name().c_str());
  auto other_keys = platform::X11Keyboard::open(xvfb.name().c_str());
  if (!keys || !other_keys) return state.SkipWithError("the X11 keyboard did not open");
  UnwatchedKeys unwatched(**other_keys);
  HotkeyCaptureFlags flags;
  const auto listener = [&](platform::KeyState& keys) {
    return [&keys, &flags,
            hotkeys = std::make_shared<HotkeyState>(
                HotkeyCallbacks{[] {}, [] {}, [] {}}, parse_hotkey_combo(kDefaultRecordHotkey),
                parse_hotkey_combo(kDefaultCorrectionHotkey),
                system_clock().mono_now())](std::stop_token stop) {
      hotkey_poll_loop(*hotkeys, keys, system_clock(), flags, stop);
    };
  };
  for (auto _ : state) {
    threads_for_3s(state, {{"core_percent", listener(**keys)},
                           {"unwatched_core_percent", listener(unwatched)},
                           {"floor_core_percent", [](std::stop_token stop) {
                              while (!stop.stop_requested()) system_clock().sleep_for(20ms);
                            }}});
    state.counters["cpu_ms_per_hour"] = state.counters["core_percent"] * 36000;
  }
}
BENCHMARK(BM_HotkeyPollIdleHour_X11)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// From letting go of the record hotkey (an XTest release sent by another client) until the
// listener's release callback runs, median of 15 dictations (manual time), on the keyboard as
// the program uses it (/1) and on one that cannot wait, read at every 20 ms tick (/0). Counter
// server_round_trip_ms: the floor, one request and reply through the same server in the same
// run, the least time in which any client can learn of a change.
void BM_HotkeyReleaseSeen_X11(benchmark::State& state) {
  platform::XvfbDisplay xvfb;
  if (xvfb.name().empty()) return state.SkipWithError("Xvfb could not be started");
  auto opened = platform::X11Keyboard::open(xvfb.name().c_str());
  Display* driver = XOpenDisplay(xvfb.name().c_str());
  if (!opened || !driver) return state.SkipWithError("the X11 keyboard did not open");
  UnwatchedKeys unwatched(**opened);
  platform::KeyState& keys = state.range(0) ? static_cast<platform::KeyState&>(**opened)
                                            : static_cast<platform::KeyState&>(unwatched);
  auto [tx, rx] = make_channel<std::chrono::steady_clock::time_point>();
  HotkeyCaptureFlags flags;
  HotkeyState hotkeys({[] {}, [tx = tx] { tx.send(std::chrono::steady_clock::now()); }, [] {}},
                      parse_hotkey_combo(kDefaultRecordHotkey), HotkeyCombo{},
                      system_clock().mono_now());
  std::jthread loop(
      [&](std::stop_token stop) { hotkey_poll_loop(hotkeys, keys, system_clock(), flags, stop); });
  const KeyCode ctrl = XKeysymToKeycode(driver, XK_Control_L);
  const KeyCode win = XKeysymToKeycode(driver, XK_Super_L);
  std::vector<double> round_trips;
  for (auto _ : state) {
    XTestFakeKeyEvent(driver, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(driver, win, True, CurrentTime);
    XSync(driver, False);
    // Past the 250 ms press spacing; the release then falls anywhere in a tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + std::rand() % 20));
    const auto synced = std::chrono::steady_clock::now();
    XSync(driver, False);
    round_trips.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - synced)
            .count());
    const auto let_go = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(driver, win, False, CurrentTime);
    XFlush(driver);
    auto seen = rx.recv_timeout(5s);
    XTestFakeKeyEvent(driver, ctrl, False, CurrentTime);
    XSync(driver, False);
    if (!seen.value) return state.SkipWithError("no release was reported");
    state.SetIterationTime(std::chrono::duration<double>(*seen.value - let_go).count());
  }
  std::sort(round_trips.begin(), round_trips.end());
  state.counters["server_round_trip_ms"] = round_trips[round_trips.size() / 2];
  loop.request_stop();
  loop.join();
  XCloseDisplay(driver);
}
BENCHMARK(BM_HotkeyReleaseSeen_X11)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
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
  const auto figure = [&](const char* counter) {
    return reporter.median(std::string("BM_HotkeyPollIdleHour_X11:") + counter);
  };
  const auto poll = figure("core_percent");
  const auto unwatched = figure("unwatched_core_percent");
  const auto sleep = figure("floor_core_percent");
  talvero::bench::print_floor("idle hotkey poll on X11", poll, 0.25, "% of a core");
  const auto seen = reporter.median("BM_HotkeyReleaseSeen_X11/1");
  const auto round_trip = reporter.median("BM_HotkeyReleaseSeen_X11/1:server_round_trip_ms");
  talvero::bench::print_floor("hotkey release seen", seen, 1, "ms");
  if (seen && round_trip) {
    std::printf("beside it: one round trip through the server %.3g ms; read every tick %.3g ms\n",
                *round_trip, reporter.median("BM_HotkeyReleaseSeen_X11/0").value_or(0));
  }
  if (poll && unwatched && sleep && *sleep > 0) {
    std::printf(
        "beside it: a bare 20 ms sleep %.3g %% of a core (the poll %.2f x), the poll reading the "
        "keys at every tick %.3g %% (%.2f x)\n",
        *sleep, *poll / *sleep, *unwatched, *unwatched / *sleep);
  }
  return 0;
}
