// Durations as log lines and error texts write them: a decimal number and the largest unit of
// "s", "ms", "µs" and "ns" in which the value is at least 1, with as many fractional digits as
// it needs and no trailing zeros: 90s, 1.25s, 850.4ms, 3ns. Zero and negative durations read
// "0ns".
#pragma once

#include <chrono>
#include <string>

namespace talvero::engine {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace talvero::engine
