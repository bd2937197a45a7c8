/*
 * Checks and orders dotted version numbers. is_dotted_number is strict about the form, while
 * compare_versions accepts any text and orders just the parts that version_parts can read.
 */
#include "talvero/common/version.h"

#include <algorithm>
#include <charconv>

namespace talvero {

bool is_dotted_number(std::string_view text) {
  if (text.empty()) return false;
  // True while no digit has followed the last dot, which refuses ".1", "0..1" and "0." alike.
  bool run_empty = true;
  for (char c : text) {
    if (c == '.') {
      if (run_empty) return false;
      run_empty = true;
    } else if (c >= '0' && c <= '9') {
      run_empty = false;
    } else {
      return false;
    }
  }
  return !run_empty;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // The number must use up the whole part, so "2a" is dropped and not read as 2.
    if (!part.empty() && ec == std::errc() && end == part.data() + part.size()) {
      parts.push_back(number);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> left = version_parts(a);
  std::vector<std::uint64_t> right = version_parts(b);
  auto order =
      std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace talvero
