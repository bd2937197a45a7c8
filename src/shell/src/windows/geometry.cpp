/*
 * Narrows floating-point and 64-bit coordinates to 32-bit pixels and tests points and rectangles
 * against monitor bounds. The two double conversions round first and then share one clamp, while
 * the tests add in 64 bits so that sums near the 32-bit limits cannot wrap.
 */
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvero::shell {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

std::int32_t clamp_double(double v) {
  // NaN compares false with both limits and would reach the cast below, which is undefined for
  // values outside the 32-bit range.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  if (v >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::int32_t saturate_toward_zero(double v) { return clamp_double(std::trunc(v)); }

std::int32_t round_to_i32(double v) { return clamp_double(std::round(v)); }

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kMin, kMax));
}

bool bounds_contain(const platform::shell::Monitor& m, std::int64_t x, std::int64_t y) {
  std::int64_t left = m.position.x;
  std::int64_t top = m.position.y;
  // With left 2147483000 and width 1920 the sum 2147484920 is cut to 2147483647.
  std::int64_t right = saturate_i32(left + m.size.width);
  std::int64_t bottom = saturate_i32(top + m.size.height);
  return x >= left && x < right && y >= top && y < bottom;
}

const platform::shell::Monitor& monitor_holding(
    const std::vector<platform::shell::Monitor>& monitors, std::int64_t x, std::int64_t y) {
  for (const platform::shell::Monitor& m : monitors) {
    if (bounds_contain(m, x, y)) return m;
  }
  // Needs a non-empty list, since front() of an empty vector is undefined.
  return monitors.front();
}

bool bounds_overlap(const platform::shell::Monitor& m, std::int64_t x, std::int64_t y,
                    platform::shell::PhysicalSize size) {
  std::int64_t left = m.position.x;
  std::int64_t top = m.position.y;
  return left < x + size.width && x < left + m.size.width && top < y + size.height &&
         y < top + m.size.height;
}

}  // namespace talvero::shell
