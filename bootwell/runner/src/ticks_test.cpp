/*
 * Checks the tick arithmetic at its edges with plain numbers, without a process or a clock.
 */
#include "talvero/bootwell/runner/ticks.h"

#include <gtest/gtest.h>

namespace talvero::bootwell {
namespace {

TEST(TickCreepTest, OnePercentPerThreeTicksAfterTheFirstFour) {
  const uint64_t want[] = {0, 1, 2, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7};
  for (uint64_t n = 0; n < std::size(want); ++n) EXPECT_EQ(tick_creep(n), want[n]) << n;
  // 4 + 168 / 3 = 60, the first tick to fill the span of 2 to 62 used below; the largest count
  // must not overflow either.
  EXPECT_EQ(tick_creep(172), 60u);
  EXPECT_EQ(tick_creep(UINT64_MAX), 4 + (UINT64_MAX - 4) / 3);
}

TickProgress bounds(uint8_t start, uint8_t ceiling, TickTop top, uint64_t expected = 0) {
  TickProgress p;
  p.start = start;
  p.ceiling = ceiling;
  p.top = top;
  // Zero expected bytes means no growth watch at all; the folder list stays empty, as tick_percent
  // reads only the byte count.
  if (expected > 0) p.growth = GrowthWatch{{}, expected};
  return p;
}

// The numbers after the progress are growth, creep ticks and the wanted percent. Growth wins once
// it is above 0: 22 * 239999999 / 240000000 rounds down to 21, so 2 becomes 23 and 24 needs the
// last byte. At 171 ticks the creep is 59 and gives 61.
TEST(TickPercentTest, Table) {
  struct Case {
    const char* name;
    TickProgress progress;
    uint64_t growth, creep_ticks;
    uint8_t want;
  } cases[] = {
      {"creep tick 1", bounds(2, 62, TickTop::kCeiling), 0, 1, 3},
      {"creep tick 10", bounds(2, 62, TickTop::kCeiling), 0, 10, 8},
      {"creep tick 171", bounds(2, 62, TickTop::kCeiling), 0, 171, 61},
      {"creep reaches the span at 172", bounds(2, 62, TickTop::kCeiling), 0, 172, 62},
      {"and stays there", bounds(2, 62, TickTop::kCeiling), 0, UINT64_MAX, 62},
      {"create runtime creeps to 1", bounds(1, 2, TickTop::kBelowCeiling), 0, 9, 1},
      {"create runtime grows to 1", bounds(1, 2, TickTop::kBelowCeiling, 75000000), 75000000, 0, 1},
      {"start above the ceiling", bounds(30, 20, TickTop::kCeiling), 0, 50, 30},
      {"ceiling 0 below ceiling", bounds(0, 0, TickTop::kBelowCeiling), 0, 50, 0},
      {"half the growth", bounds(64, 66, TickTop::kCeiling, 5000000000), 2500000000, 0, 65},
      {"growth just short of it", bounds(2, 24, TickTop::kCeiling, 240000000), 239999999, 0, 23},
      {"growth at the expected bytes", bounds(2, 24, TickTop::kCeiling, 240000000), 240000000, 0,
       24},
      {"growth beyond them", bounds(2, 24, TickTop::kCeiling, 240000000), 999999999999, 0, 24},
      {"no growth yet creeps", bounds(2, 24, TickTop::kCeiling, 240000000), 0, 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tick_percent(c.progress, c.growth, c.creep_ticks), c.want) << c.name;
  }
}

}  // namespace
}  // namespace talvero::bootwell
