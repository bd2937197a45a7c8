/*
 * Checks duration texts at the unit boundaries, with fractions, and for zero and negative input.
 */
#include "talvero/engine/duration_text.h"

#include <gtest/gtest.h>

namespace talvero::engine {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, LargestFittingUnitWithoutTrailingZeros) {
  // The fraction keeps its leading zeros and loses its trailing ones: 1'050'000 ns leaves 50'000
  // of a millisecond, padded to 050000 and trimmed to 05. Seconds are the largest unit, so two
  // hours read 7200s.
  const struct {
    nanoseconds duration;
    const char* text;
  } cases[] = {
      {std::chrono::seconds(90), "90s"},
      {std::chrono::milliseconds(1250), "1.25s"},
      {nanoseconds(850'400'000), "850.4ms"},
      {std::chrono::milliseconds(15'000), "15s"},
      {std::chrono::milliseconds(200), "200ms"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(1'050'000), "1.05ms"},
      {nanoseconds(999'999), "999.999µs"},
      {std::chrono::microseconds(1), "1µs"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1), "1ns"},
      {std::chrono::hours(2), "7200s"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(-5), "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.duration), c.text) << c.duration.count() << "ns";
  }
}

}  // namespace
}  // namespace talvero::engine
