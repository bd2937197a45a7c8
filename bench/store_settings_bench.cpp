// settings_patch on a settings file with every known key: read, merge, whole-file write with
// flush and rename, the fresh read and the overlay follow-up (a no-op here).
#include <benchmark/benchmark.h>

#include "talvero/common/testing.h"
#include "talvero/store/settings.h"

namespace talvero::store {
namespace {

// Stands in for the overlay: each call answers at once without touching a window, so the timings
// leave out window work.
class NoEffects : public SettingsPatchEffects {
 public:
  bool exchange_overlay_freely_movable(bool freely) override { return freely; }
  bool overlay_exists() override { return true; }
  Status<std::string> restore_overlay_position(int32_t, int32_t) override { return Unit{}; }
  Status<std::string> place_overlay_default() override { return Unit{}; }
  void emit_event(std::string_view, const Json&) override {}
  void sync_overlay_visibility() override {}
};

void BM_SettingsPatch(benchmark::State& state) {
  testutil::TempDir dir;
  // Set before the first settings_patch, so that seeding and timed writes land in the temporary
  // folder. Declared after dir, it is also destroyed before it.
  testutil::ScopedEnv env("TALVERO_DATA_ROOT", dir.path().string());
  NoEffects effects;
  Json full = {{"mic_label", "USB Microphone"},
               {"language", "de"},
               {"transcription_engine", "parakeet"},
               {"hotkey", "ctrl+win"},
               {"correct_hotkey", "win+ctrl+delete"},
               {"sound_enabled", true},
               {"sound_output_label", "Speakers"},
               {"autostart_enabled", true},
               {"overlay_enabled", true},
               {"overlay_show_only_while_recording", false},
               {"overlay_freely_movable", true},
               {"overlay_position_x", 100},
               {"overlay_position_y", 200},
               {"python_executable", nullptr},
               {"startup_onboarding_done", true}};
  // Seeding runs ahead of the loop and is not timed. If it fails, the loop body never runs.
  if (!settings_patch(full, effects).ok()) state.SkipWithError("seeding the settings failed");
  int i = 0;
  for (auto _ : state) {
    // The value differs from the stored one on every pass: the first changes 100 to 0, the next 0
    // to 1, and after 999 it wraps to 0. No patch repeats what the file already holds.
    Json patch = {{"overlay_position_x", i++ % 1000}};
    auto r = settings_patch(patch, effects);
    if (!r.ok()) state.SkipWithError("settings_patch failed");
    benchmark::DoNotOptimize(r);
  }
}
// Each repetition calls the function anew, with a fresh folder and seed.
BENCHMARK(BM_SettingsPatch)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::store

BENCHMARK_MAIN();
