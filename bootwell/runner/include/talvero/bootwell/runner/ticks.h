// The percent that progress-mode ticks report while a long tool runs: driven by the growth of
// the folders the tool fills where there is a growth watch, else a slow creep.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvero::bootwell {

struct GrowthWatch {
  std::vector<std::filesystem::path> folders{};
  uint64_t expected_bytes = 0;
};

enum class TickTop {
  kCeiling,       // the ticks climb to the ceiling
  kBelowCeiling,  // to the ceiling minus 1 (never below 0)
};

struct TickProgress {
  std::chrono::milliseconds period{2000};
  std::string stage{};
  std::string message{};
  std::string detail{};
  uint8_t start = 0;
  uint8_t ceiling = 0;
  TickTop top = TickTop::kCeiling;
  std::optional<GrowthWatch> growth{};
  // Without a growth watch: the folders the tool writes into, whose growth is only the run's
  // sign of life (the runner's inactivity bound), while the percent creeps.
  std::vector<std::filesystem::path> activity{};
};

// The creep of tick n: n below 5, then one more per three ticks (1, 2, 3, 4, 4, 4, 5, 5, 5, ...).
uint64_t tick_creep(uint64_t n);

// The percent of a tick: start + span × min(growth, expected) / expected when the run has a
// growth watch and `growth` > 0, else start + min(span, creep of `creep_ticks`); at most 255.
uint8_t tick_percent(const TickProgress& progress, uint64_t growth, uint64_t creep_ticks);

}  // namespace talvero::bootwell
