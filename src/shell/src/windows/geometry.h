// Integer geometry of monitors and windows in physical pixels, with the conversions the
// placement rules ask for (saturating at the 32-bit limits).
#pragma once

#include <cstdint>
#include <vector>

#include "talvero/platform/shell/types.h"

namespace talvero::shell {

// Rounds toward zero and saturates; NaN becomes 0.
std::int32_t saturate_toward_zero(double v);
// Rounds to the nearest integer (halves away from zero) and saturates; NaN becomes 0.
std::int32_t round_to_i32(double v);
std::int32_t saturate_i32(std::int64_t v);

// x >= left, x < left + width, y >= top, y < top + height; the sums saturate at 32 bits.
bool bounds_contain(const platform::shell::Monitor& m, std::int64_t x, std::int64_t y);

// The first of `monitors` (not empty) whose bounds hold (x, y); the first one when none does.
const platform::shell::Monitor& monitor_holding(
    const std::vector<platform::shell::Monitor>& monitors, std::int64_t x, std::int64_t y);

// Whether the rectangle (x, y, size) overlaps the monitor's bounds; touching edges do not.
bool bounds_overlap(const platform::shell::Monitor& m, std::int64_t x, std::int64_t y,
                    platform::shell::PhysicalSize size);

}  // namespace talvero::shell
