#include "talvero/engine/streaming/streaming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "streaming_test_support.h"

namespace talvero::engine {
namespace {

using testing::append_silence;
using testing::append_speech;

// --- find_silences -------------------------------------------------------------------------

// With speech at 0.5 the threshold is 0.05: the envelope (a mean over 320 samples) falls below
// it 288 samples into a pause, once fewer than 32 loud samples are left in its span, and rises
// again at the 32nd loud sample after it.
constexpr std::uint64_t kQuietDelay = 288;
constexpr std::uint64_t kLoudDelay = 31;

std::vector<float> speech_with_pause(std::uint64_t before, std::uint64_t pause,
                                     std::uint64_t after) {
  std::vector<float> samples;
  append_speech(samples, before);
  append_silence(samples, pause);
  append_speech(samples, after);
  return samples;
}

TEST(FindSilencesTest, PauseStartsAndEndsWhereTheEnvelopeCrossesTheThreshold) {
  const auto samples = speech_with_pause(32'000, 8'000, 24'000);
  EXPECT_EQ(find_silences(samples, 0, samples.size()),
            (std::vector<Pause>{{32'000 + kQuietDelay, 8'000 - kQuietDelay + kLoudDelay}}));
}

TEST(FindSilencesTest, QuietRunsShorterThanTheShortestPauseAreNoPause) {
  struct Case {
    std::uint64_t zeros;
    std::vector<Pause> expected;
  };
  // 5 800 zeros give a quiet run of 5 543 samples, 6 000 one of 5 743.
  const Case cases[] = {
      {5'800, {}},
      {5'857, {{32'000 + kQuietDelay, 5'600}}},
      {6'000, {{32'000 + kQuietDelay, 5'743}}},
  };
  for (const Case& c : cases) {
    const auto samples = speech_with_pause(32'000, c.zeros, 32'000);
    EXPECT_EQ(find_silences(samples, 0, samples.size()), c.expected) << c.zeros;
  }
}

TEST(FindSilencesTest, RunsAreCutAtTheRangeAndAnOpenRunEndsThere) {
  const auto samples = speech_with_pause(32'000, 16'000, 32'000);
  const std::uint64_t quiet_from = 32'000 + kQuietDelay;
  const std::uint64_t quiet_to = 48'000 + kLoudDelay;
  // Starting inside the pause counts it from the start.
  EXPECT_EQ(find_silences(samples, 40'000, samples.size()),
            (std::vector<Pause>{{40'000, quiet_to - 40'000}}));
  // Ending inside it: the run still open at the end counts up to there.
  EXPECT_EQ(find_silences(samples, 0, 44'000),
            (std::vector<Pause>{{quiet_from, 44'000 - quiet_from}}));
  // Too little of it left inside the range.
  EXPECT_EQ(find_silences(samples, 43'000, 64'000), (std::vector<Pause>{}));
}

TEST(FindSilencesTest, PausesComeInOrder) {
  std::vector<float> samples;
  append_speech(samples, 20'000);
  append_silence(samples, 7'000);
  append_speech(samples, 20'000);
  append_silence(samples, 9'000);
  append_speech(samples, 20'000);
  const auto pauses = find_silences(samples, 0, samples.size());
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], (Pause{20'000 + kQuietDelay, 7'000 - kQuietDelay + kLoudDelay}));
  EXPECT_EQ(pauses[1], (Pause{47'000 + kQuietDelay, 9'000 - kQuietDelay + kLoudDelay}));
}

TEST(FindSilencesTest, RangesThatCannotHoldAPauseGiveNone) {
  const auto samples = speech_with_pause(20'000, 20'000, 20'000);
  struct Case {
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {0, samples.size() + 1},   // past the samples
      {30'000, 30'000},          // empty
      {35'000, 30'000},          // reversed
      {25'000, 25'000 + 5'599},  // shorter than a pause, all quiet
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(find_silences(samples, c.start, c.end).empty()) << c.start << "-" << c.end;
  }
  EXPECT_EQ(find_silences(samples, 25'000, 25'000 + 5'600), (std::vector<Pause>{{25'000, 5'600}}));
}

TEST(FindSilencesTest, NinetiethPercentileOfTheEnvelopeSetsTheThreshold) {
  // Loud only in the last tenth: the envelope at index 9/10 of the range is the first loud
  // sample's (0.5 / 320), so the silence before it is a pause.
  std::vector<float> samples;
  append_silence(samples, 57'600);
  append_speech(samples, 6'400);
  EXPECT_EQ(find_silences(samples, 0, 64'000), (std::vector<Pause>{{0, 57'600}}));

  // One more silent sample and that element is 0: no threshold, no pause.
  samples.assign(57'601, 0.0f);
  append_speech(samples, 6'399);
  EXPECT_TRUE(find_silences(samples, 0, 64'000).empty());

  // Digital silence throughout.
  EXPECT_TRUE(find_silences(std::vector<float>(64'000, 0.0f), 0, 64'000).empty());
}

TEST(FindSilencesTest, ThresholdComesFromTheSamplesUpToTheEnd) {
  // Speech at half the level around it is no pause, until much louder speech within the
  // range raises the threshold.
  std::vector<float> samples;
  append_speech(samples, 30'000, 0.1f);
  append_speech(samples, 8'000, 0.05f);
  append_speech(samples, 10'000, 0.1f);
  append_speech(samples, 40'000, 0.9f);
  EXPECT_TRUE(find_silences(samples, 0, 48'000).empty());
  EXPECT_EQ(find_silences(samples, 0, samples.size()).size(), 1u);
}

// --- window_start_for_cut ------------------------------------------------------------------

TEST(WindowStartForCutTest, Table) {
  struct Case {
    std::vector<std::uint64_t> boundaries;
    std::uint64_t cut;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{}, 128'000, 0},                               // first cut at 8 s
      {{}, 320'000, 32'000},                          // first cut at 20 s: 18 s back
      {{}, 288'000, 0},                               // exactly 18 s
      {{96'000, 192'000}, 288'000, 0},                // within the first 18 s
      {{96'000, 192'000, 288'000}, 384'000, 96'000},  // earliest in [floor, guard]
      {{96'000, 192'000, 288'000, 384'000}, 480'000, 192'000},
      {{112'000, 200'000}, 400'000, 112'000},           // the floor itself counts
      {{100'000, 168'000, 200'000}, 400'000, 168'000},  // the guard itself counts
      {{100'000, 180'000, 200'000}, 400'000, 112'000},  // 180 000 is past the guard
      {{100'000}, 400'000, 112'000},                    // none: the floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_start_for_cut(c.boundaries, c.cut), c.expected) << c.cut;
  }
}

// --- trim_non_alphanumeric -----------------------------------------------------------------

TEST(TrimNonAlphanumericTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Test,", "Test"},   {"»hallo«", "hallo"}, {"(a-b)", "a-b"}, {"3.", "3"},
      {"Ärger!", "Ärger"}, {"²", "²"},           {"—", ""},        {"", ""},
      {"...", ""},         {"\"x\"", "x"},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(trim_non_alphanumeric(word), expected) << word;
  }
}

// --- merge_window_text ---------------------------------------------------------------------

TEST(MergeWindowTextTest, Table) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    float overlap_s;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"seam in the middle of the run", "Das ist ein Test, und dann", "ein Test und dann weiter",
       1.0f, "Das ist ein Test, und dann weiter"},
      {"no common word", "Hallo Welt…", "danke schön", 1.0f, std::nullopt},
      {"two common words", "eins zwei drei vier", "drei vier fünf", 1.0f, std::nullopt},
      {"three common words", "eins zwei drei vier", "zwei drei vier fünf", 1.0f,
       "eins zwei drei vier fünf"},
      {"case and punctuation ignored, words kept as they stand", "Er sagte: HALLO, Welt! Heute",
       "»hallo welt« heute morgen", 1.0f, "Er sagte: HALLO, welt« heute morgen"},
      {"Unicode lower case", "Viel ÄRGER ÜBER ÖL", "ärger über öl heute", 0.0f,
       "Viel ÄRGER über öl heute"},
      {"punctuation alone never matches", "a - - - b", "- - - c", 1.0f, std::nullopt},
      {"longest run wins", "a b c x b c d e", "b c d e f", 1.0f, "a b c x b c d e f"},
      {"equal runs: the earliest in the old text", "a b c x a b c", "a b c y", 1.0f, "a b c y"},
      {"any white space separates, single blanks join", "Das  ist\tein\u00a0Test",
       "ist\nein Test\u2003da", 1.0f, "Das ist ein Test da"},
      {"old text without words", " \t ", "  neuer Text ", 1.0f, "  neuer Text "},
      {"new text without words", " alter Text ", "\u2003", 1.0f, " alter Text "},
      {"both empty", "", "", 1.0f, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_window_text(c.old_text, c.new_text, c.overlap_s), c.expected) << c.name;
  }
}

TEST(MergeWindowTextTest, OverlapSetsHowManyWordsAtTheSeamAreCompared) {
  // The common run sits at old words 1 to 3 of 16: inside a window of 16, outside one of 12.
  const std::string old_text = "alpha beta gamma f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13";
  const std::string new_text = "alpha beta gamma delta";
  EXPECT_EQ(merge_window_text(old_text, new_text, 0.0f), std::nullopt);
  EXPECT_EQ(merge_window_text(old_text, new_text, 0.99f), std::nullopt);
  EXPECT_EQ(merge_window_text(old_text, new_text, 1.0f), "alpha beta gamma delta");
  EXPECT_EQ(merge_window_text(old_text, new_text, std::numeric_limits<float>::infinity()),
            "alpha beta gamma delta");
  // A negative or undefined overlap counts as none.
  EXPECT_EQ(merge_window_text(old_text, new_text, -5.0f), std::nullopt);
  EXPECT_EQ(merge_window_text(old_text, new_text, std::numeric_limits<float>::quiet_NaN()),
            std::nullopt);

  // The same limit on the new side: the run starts after its first 12 words.
  const std::string late = "n1 n2 n3 n4 n5 n6 n7 n8 n9 n10 n11 n12 f11 f12 f13 weiter";
  EXPECT_EQ(merge_window_text(old_text, late, 0.0f), std::nullopt);
  EXPECT_EQ(merge_window_text(old_text, late, 1.0f),
            "alpha beta gamma f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 weiter");
}

// --- join_plainly --------------------------------------------------------------------------

TEST(JoinPlainlyTest, Table) {
  struct Case {
    std::string left, right, expected;
  };
  const Case cases[] = {
      {"Hallo Welt…", "danke schön", "Hallo Welt. Danke schön"},
      {"Hallo Welt", "danke", "Hallo Welt. Danke"},
      {"  Hallo Welt. . . \n", "über alles", "Hallo Welt. Über alles"},
      {"Gut", "ßo", "Gut. SSo"},  // an upper-case mapping of two characters
      {"Gut", "ǆ", "Gut. Ǆ"},
      {"Wirklich?", "ja", "Wirklich? Ja"},
      {"Ende!!", "los", "Ende!! Los"},
      {"Erstens:", "zweitens", "Erstens: zweitens"},
      {"eins,", "zwei", "eins, zwei"},
      {"eins;", "zwei", "eins; zwei"},
      {"Gut", "Auch", "Gut. Auch"},
      {"Gut", "3 Tage", "Gut. 3 Tage"},
      {"Gut", "»ja«", "Gut. »ja«"},
      {" ... ", "rest", "rest"},
      {"", "rest", "rest"},
      {"Text", "", "Text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_plainly(c.left, c.right), c.expected) << c.left << " + " << c.right;
  }
}

}  // namespace
}  // namespace talvero::engine
