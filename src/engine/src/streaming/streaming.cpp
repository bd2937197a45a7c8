/*
 * Finds pauses in audio samples, picks the start of the window that belongs to a cut, and joins
 * the texts of neighbouring windows. merge_window_text looks for a run of common words around the
 * seam and gives nullopt when it finds too few; join_plainly joins two texts without any
 * comparison, repairing punctuation and capitals instead. Positions are sample indices counted
 * from the start of the recording span. The functions keep no state between calls.
 */
#include "talvero/engine/streaming/streaming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "streaming_samples.h"
#include "talvero/common/text.h"
#include "talvero/engine/learning/words.h"

namespace talvero::engine {
namespace {

// The first four are sample counts at 16 kHz: 20 ms, 0.35 s, 18 s and 2 s. The next two count
// words.
constexpr std::uint64_t kEnvelopeWidth = 320;
constexpr std::uint64_t kShortestPause = 5'600;
constexpr std::uint64_t kLookBack = 288'000;
constexpr std::uint64_t kAnchorGuard = 32'000;
constexpr std::size_t kShortestCommonRun = 3;
constexpr std::size_t kBaseWordWindow = 12;
constexpr std::string_view kEllipsis = "\u2026";

// The maximal runs of characters that are not white space, as views into the text.
std::vector<std::string_view> blank_separated_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  int32_t word_start = -1;
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    // U8_NEXT gives a negative value for malformed bytes; they count as part of a word, so no
    // input bytes are lost.
    const bool blank = c >= 0 && text::is_whitespace(static_cast<char32_t>(c));
    if (!blank && word_start < 0) word_start = at;
    if (blank && word_start >= 0) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = -1;
    }
  }
  if (word_start >= 0) words.push_back(text.substr(word_start));
  return words;
}

// Gives an empty string for a word of punctuation alone, which merge_window_text relies on to keep
// such words from matching.
std::string normalized_word(std::string_view word) {
  return lower_case(trim_non_alphanumeric(word));
}

std::string join_words(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  std::string out;
  for (auto words : {a, b}) {
    for (std::string_view word : words) {
      if (!out.empty()) out += ' ';
      out += word;
    }
  }
  return out;
}

// How many words at each side of the seam are compared.
std::size_t word_window(float overlap_s) {
  // Four extra words per second of overlap, rounded down: 1.0 s gives 12 + 4 = 16 words, 0.99 s
  // gives 15. The comparison is false for NaN, so that counts as no overlap, like a negative
  // value.
  const double quarter_seconds = overlap_s > 0 ? std::floor(4.0 * overlap_s) : 0.0;
  // Far beyond any word count; keeps the conversion defined for an infinite overlap.
  constexpr double kCap = 1e15;
  return kBaseWordWindow + static_cast<std::size_t>(std::min(quarter_seconds, kCap));
}

// Whether the first character is lower case (ASCII a to z, else the Unicode property).
bool starts_lower_case(std::string_view text) {
  if (text.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return false;
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

}  // namespace

WindowError WindowError::temp_file(std::string message) {
  return {Kind::kTempFile, std::move(message)};
}
WindowError WindowError::wav_write(std::string message) {
  return {Kind::kWavWrite, std::move(message)};
}
WindowError WindowError::transcribe(std::string message) {
  return {Kind::kTranscribe, std::move(message)};
}

std::string WindowError::text() const {
  switch (kind) {
    case Kind::kTempFile:
      return "tempfile: " + message;
    case Kind::kWavWrite:
      return "wav write: " + message;
    case Kind::kTranscribe:
      return "transcribe: " + message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return message;
}

// Returns pauses in ascending order, with absolute positions. A range that is reversed, past the
// samples or shorter than the shortest pause gives none. The threshold is drawn from all samples
// before `end`, including those before `start`, so moving `end` can change which stretches count
// as quiet.
std::vector<Pause> find_silences(std::span<const float> samples, std::uint64_t start,
                                 std::uint64_t end) {
  std::vector<Pause> pauses;
  if (end > samples.size() || end <= start || end - start < kShortestPause) return pauses;

  // Moving mean of the absolute values; the running sum stays in single precision on purpose,
  // so the threshold comparisons come out the same on every run.
  std::vector<float> envelope(end);
  float sum = 0.0f;
  for (std::uint64_t i = 0; i < end; ++i) {
    sum += std::fabs(samples[i]);
    if (i >= kEnvelopeWidth) sum -= std::fabs(samples[i - kEnvelopeWidth]);
    // The first 319 positions have less than a full span behind them, so they divide by the number
    // of samples seen so far.
    envelope[i] = sum / static_cast<float>(std::min(i + 1, kEnvelopeWidth));
  }

  // Partitioned on a copy, because the scan below needs the envelope in time order. For 64 000
  // values the chosen element is number 57 600 counted from zero.
  std::vector<float> sorted = envelope;
  const std::uint64_t p90_index = std::min(end - 1, 9 * end / 10);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p90_index),
                   sorted.end());
  const float threshold = 0.1f * sorted[p90_index];
  // With a zero threshold, as in digital silence, there is no level to compare against, so no
  // pause is reported.
  if (!(threshold > 0.0f)) return pauses;

  std::uint64_t run_start = start;
  bool in_run = false;
  for (std::uint64_t i = start; i < end; ++i) {
    const bool quiet = envelope[i] < threshold;
    if (quiet && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!quiet && in_run) {
      if (i - run_start >= kShortestPause) pauses.push_back({run_start, i - run_start});
      in_run = false;
    }
  }
  // A run still quiet at the end has met no loud sample to close it, so it is measured up to the
  // range end.
  if (in_run && end - run_start >= kShortestPause) pauses.push_back({run_start, end - run_start});
  return pauses;
}

// Takes the earliest boundary that is at most 18 s before the cut and at least 2 s before the last
// boundary. For boundaries 96 000, 192 000, 288 000 and cut 384 000 the bounds are 96 000 and 256
// 000, so the result is 96 000. If none fits, the window starts exactly 18 s back. The last
// element must be the latest boundary, since the guard is taken from it.
std::uint64_t window_start_for_cut(std::span<const std::uint64_t> boundaries, std::uint64_t cut) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (cut <= kLookBack) return 0;
  const std::uint64_t floor = cut - kLookBack;
  const std::uint64_t guard =
      boundaries.empty() ? 0 : minus_or_zero(boundaries.back(), kAnchorGuard);
  std::optional<std::uint64_t> earliest;
  for (std::uint64_t p : boundaries) {
    if (p >= floor && p <= guard && (!earliest || p < *earliest)) earliest = p;
  }
  return earliest.value_or(floor);
}

std::string trim_non_alphanumeric(std::string_view word) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const auto size = static_cast<int32_t>(word.size());
  int32_t first = -1;
  int32_t last_end = -1;
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c < 0 || !text::is_alphanumeric(static_cast<char32_t>(c))) continue;
    if (first < 0) first = at;
    // Moves on with each alphanumeric character, so inner punctuation survives: "(a-b)" gives
    // bytes 1 to 4, "a-b".
    last_end = i;
  }
  if (first < 0) return {};
  return std::string(word.substr(first, last_end - first));
}

std::optional<std::string> merge_window_text(std::string_view old_text, std::string_view new_text,
                                             float overlap_s) {
  const std::vector<std::string_view> old_words = blank_separated_words(old_text);
  const std::vector<std::string_view> new_words = blank_separated_words(new_text);
  // A side without words hands back the other text untouched, white space included; a real merge
  // puts single blanks between words.
  if (old_words.empty()) return std::string(new_text);
  if (new_words.empty()) return std::string(old_text);

  const std::size_t k = word_window(overlap_s);
  const std::size_t tail_size = std::min(k, old_words.size());
  // Turns an index in the compared tail into one in old_words.
  const std::size_t tail_offset = old_words.size() - tail_size;
  const std::size_t head_size = std::min(k, new_words.size());
  std::vector<std::string> tail(tail_size);
  for (std::size_t i = 0; i < tail_size; ++i) tail[i] = normalized_word(old_words[tail_offset + i]);
  std::vector<std::string> head(head_size);
  for (std::size_t j = 0; j < head_size; ++j) head[j] = normalized_word(new_words[j]);

  std::size_t best_count = 0, best_i = 0, best_j = 0;
  for (std::size_t i = 0; i < tail_size; ++i) {
    for (std::size_t j = 0; j < head_size; ++j) {
      std::size_t s = 0;
      // Two words of bare punctuation both normalize to an empty string and would look equal; the
      // empty check stops the run there.
      while (i + s < tail_size && j + s < head_size && !tail[i + s].empty() &&
             tail[i + s] == head[j + s]) {
        ++s;
      }
      // Strictly greater, so among equally long runs the earliest in the old text wins.
      if (s > best_count) {
        best_count = s;
        best_i = i;
        best_j = j;
      }
    }
  }
  if (best_count < kShortestCommonRun) return std::nullopt;

  // The seam lies in the middle of the common run.
  const std::size_t half = best_count / 2;
  // "eins zwei drei vier" and "zwei drei vier fünf" share 3 words, with best_i 1, best_j 0 and
  // half 1: two old words, then the new ones from "drei" on.
  return join_words(std::span(old_words).first(tail_offset + best_i + half),
                    std::span(new_words).subspan(best_j + half));
}

std::string join_plainly(std::string_view left_text, std::string_view right) {
  std::string left(text::trim(left_text));
  for (;;) {
    // Periods, blanks and ellipses are peeled off in any mixture, so "Hallo Welt. . ." becomes
    // "Hallo Welt". Other marks such as "?" stay.
    if (!left.empty() && (left.back() == '.' || left.back() == ' ')) {
      left.pop_back();
    } else if (left.ends_with(kEllipsis)) {
      left.resize(left.size() - kEllipsis.size());
    } else {
      break;
    }
  }
  // With nothing left to continue, the right text is returned as it is, without a capital.
  if (left.empty()) return std::string(right);
  if (right.empty()) return left;

  if (std::string_view(".!?:,;").find(left.back()) == std::string_view::npos) left += '.';
  std::string rest(right);
  // A comma, colon or semicolon continues the sentence, so only after ".", "!" or "?" is the next
  // word capitalized.
  if (std::string_view(".!?").find(left.back()) != std::string_view::npos &&
      starts_lower_case(right)) {
    int32_t first_end = 0;
    U8_FWD_1(reinterpret_cast<const uint8_t*>(right.data()), first_end,
             static_cast<int32_t>(right.size()));
    // Built from two parts because the capital may differ in length: "ß" becomes "SS".
    rest = text::to_upper(right.substr(0, first_end)) + std::string(right.substr(first_end));
  }
  return left + " " + rest;
}

}  // namespace talvero::engine
