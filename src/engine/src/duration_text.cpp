#include "talvero/engine/duration_text.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace talvero::engine {
namespace {

struct Unit {
  std::int64_t nanos;
  std::string_view suffix;
};

// Largest first; every value below 1ns is 0ns.
constexpr std::array<Unit, 4> kUnits{
    {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}}};

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t nanos = duration.count();
  if (nanos <= 0) return "0ns";
  for (const Unit& unit : kUnits) {
    if (nanos < unit.nanos) continue;
    std::string out = std::to_string(nanos / unit.nanos);
    std::int64_t rest = nanos % unit.nanos;
    if (rest != 0) {
      // The remainder as exactly as many digits as the unit has below it, then trimmed.
      std::string digits = std::to_string(rest);
      std::string fraction(std::to_string(unit.nanos).size() - 1 - digits.size(), '0');
      fraction += digits;
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += '.';
      out += fraction;
    }
    out += unit.suffix;
    return out;
  }
  return "0ns";
}

}  // namespace talvero::engine
