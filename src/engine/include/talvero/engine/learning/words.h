// Words of a dictated text, as the correction learning and the learned rules see them.
//
// A word character is Unicode Alphabetic or numeric (Nd, Nl, No), "_" or the ASCII apostrophe
// "'" (the typographic one is not); a word is a maximal run of them. Lengths are counted in
// Unicode scalar values, and the lower-case form is the full, language-independent mapping.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::engine {

bool is_word_char(char32_t c);

// Walks the text once: each word goes to on_word, each other character (an invalid UTF-8
// sequence counts as one) to on_separator, as string views into the text, in text order.
template <typename OnWord, typename OnSeparator>
void walk_words(std::string_view text, OnWord&& on_word, OnSeparator&& on_separator);

// The words of the text in order; an empty list when it holds no word character.
std::vector<std::string> split_words(std::string_view text);

// The full lower-case form (ASCII words take a fast path with the same result).
std::string lower_case(std::string_view word);

// Whether the lower-case forms of the two words differ.
bool words_differ(std::string_view a, std::string_view b);

// Levenshtein distance in scalar values, or `limit + 1` as soon as it exceeds `limit`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

template <typename OnWord, typename OnSeparator>
void walk_words(std::string_view text, OnWord&& on_word, OnSeparator&& on_separator) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  int32_t word_start = 0;
  for (int32_t i = 0; i < size;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && is_word_char(static_cast<char32_t>(c))) continue;
    if (word_start < start) on_word(text.substr(word_start, start - word_start));
    on_separator(text.substr(start, i - start));
    word_start = i;
  }
  if (word_start < size) on_word(text.substr(word_start));
}

}  // namespace talvero::engine
