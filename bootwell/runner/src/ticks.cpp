/*
 * Turns measured growth, or a tick count while there is none, into a percent climbing from the
 * start of a run's range.
 */
#include "talvero/bootwell/runner/ticks.h"

#include <algorithm>

namespace talvero::bootwell {

uint64_t tick_creep(uint64_t n) { return n < 5 ? n : 4 + (n - 4) / 3; }

uint8_t tick_percent(const TickProgress& progress, uint64_t growth, uint64_t creep_ticks) {
  uint64_t top = progress.ceiling;
  if (progress.top == TickTop::kBelowCeiling && top > 0) --top;
  uint64_t span = top > progress.start ? top - progress.start : 0;
  uint64_t climbed;
  if (progress.growth && growth > 0) {
    uint64_t expected = progress.growth->expected_bytes;
    // Capping growth at the expected bytes first keeps the result within the span: 2 * 2500000000
    // / 5000000000 adds 1.
    climbed = expected == 0 ? span : span * std::min(growth, expected) / expected;
  } else {
    climbed = std::min(span, tick_creep(creep_ticks));
  }
  return static_cast<uint8_t>(std::min<uint64_t>(progress.start + climbed, 255));
}

}  // namespace talvero::bootwell
