// Sample arithmetic that the streaming watcher and the job's final window share.
#pragma once

#include <cstdint>

namespace talvero::engine {

inline constexpr float kSamplesPerSecond = 16'000.0f;
// A window begins this far (0.25 s) before its start point.
inline constexpr std::uint64_t kWindowLeadIn = 4'000;

// a - b for sample positions, 0 where that would be negative.
inline std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace talvero::engine
