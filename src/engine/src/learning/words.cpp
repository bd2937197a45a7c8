/*
 * Splits text into words and compares them for the learning. Case is folded by lower_case, with a
 * quick path for pure ASCII, and edit_distance works on Unicode scalars, so an umlaut counts as
 * one letter.
 */
#include "talvero/engine/learning/words.h"

#include <algorithm>
#include <numeric>

#include "talvero/common/text.h"

namespace talvero::engine {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_word_char(char32_t c) { return c == U'_' || c == U'\'' || text::is_alphanumeric(c); }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  walk_words(
      s, [&](std::string_view word) { words.emplace_back(word); }, [](std::string_view) {});
  return words;
}

std::string lower_case(std::string_view word) {
  return is_ascii(word) ? text::ascii_lower(word) : text::to_lower(word);
}

bool words_differ(std::string_view a, std::string_view b) {
  // A cheap way out for the common case; only other pairs pay for building two lower-case strings.
  if (text::equals_ignore_ascii_case(a, b)) return false;
  return lower_case(a) != lower_case(b);
}

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  std::u32string x = text::to_scalars(a);
  std::u32string y = text::to_scalars(b);
  // The distance is at least the difference in length, so such pairs need no table.
  if (std::max(x.size(), y.size()) - std::min(x.size(), y.size()) > limit) return limit + 1;
  // One row of the classic table; row[j] is the distance of x[0, i) to y[0, j).
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Keeps the value up and to the left, which row[j - 1] no longer holds once overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t row_min = row[0];
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
      row_min = std::min(row_min, row[j]);
    }
    // Later rows cannot fall below this row's minimum, so the result is already over the limit.
    if (row_min > limit) return limit + 1;
  }
  return std::min(row[y.size()], limit + 1);
}

}  // namespace talvero::engine
