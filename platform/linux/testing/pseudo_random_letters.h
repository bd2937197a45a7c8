// Pseudo-random ASCII letters, the same for the same size: text that deflate can hardly shrink,
// for tests of compressed answers that must take several parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvero::testing {

inline std::string pseudo_random_letters(std::size_t size) {
  std::string text(size, 'a');
  std::uint32_t state = 1;
  for (char& c : text) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>('A' + (state >> 16) % 58);
  }
  return text;
}

}  // namespace talvero::testing
