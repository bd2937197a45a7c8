/*
 * Pins the word rules with tables of examples: which characters belong to a word, how text is
 * split, when two words count as different, and how the bounded edit distance answers. Many cases
 * are not ASCII, since bytes, scalars and letters differ there.
 */
#include "talvero/engine/learning/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvero::engine {
namespace {

TEST(WordsTest, WordCharacters) {
  struct Case {
    char32_t c;
    bool word;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},  {U'ß', true},  {U'é', true},
      {U'中', true},      {U'7', true},  {U'٣', true},  // Arabic-Indic digit (Nd)
      {U'Ⅳ', true},       {U'½', true},  {U'_', true},  {U'\'', true},
      {U' ', false},      {U',', false}, {U'-', false}, {U'\u2019', false},  // typographic
      {U'\u00A0', false}, {U'😀', false}, {U'.', false}, {U'\n', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_word_char(c.c), c.word) << "U+" << std::hex << static_cast<uint32_t>(c.c);
  }
}

// Text without word characters gives an empty list, not empty words. The straight apostrophe joins
// "Peter's", while the typographic one splits it into "Peter" and "s".
TEST(WordsTest, SplitsIntoMaximalRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" ,.;!? \n", {}},
      {"Hallo, Welt!", {"Hallo", "Welt"}},
      {"Peter's Haus", {"Peter's", "Haus"}},
      {"Peter\u2019s Haus", {"Peter", "s", "Haus"}},
      {"snake_case x1 2025", {"snake_case", "x1", "2025"}},
      {"Straße\u2014Weg", {"Straße", "Weg"}},
      {"\tzeile\r\nzwei ", {"zeile", "zwei"}},
      {"東京 日本語", {"東京", "日本語"}},
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},  // an invalid byte separates
  };
  for (const Case& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

// Lower-casing keeps the sharp s: "Straße" becomes "straße" and "STRASSE" becomes "strasse", so
// the two differ.
TEST(WordsTest, DifferByFullLowerCase) {
  struct Case {
    std::string a, b;
    bool differ;
  };
  const Case cases[] = {
      {"Haus", "haus", false},    {"HAUS", "haus", false}, {"ÄPFEL", "äpfel", false},
      {"ΣΟΦΙΑ", "σοφια", false},  {"Haus", "Maus", true},  {"Straße", "STRASSE", true},
      {"Müller", "Muller", true}, {"abc", "abcd", true},
  };
  for (const Case& c : cases) EXPECT_EQ(words_differ(c.a, c.b), c.differ) << c.a << " " << c.b;
}

TEST(WordsTest, LowerCaseIsTheFullMapping) {
  EXPECT_EQ(lower_case("KubeRNetes"), "kubernetes");
  EXPECT_EQ(lower_case("ÄRGER"), "ärger");
  EXPECT_EQ(lower_case("İ"), "i\u0307");  // one capital becomes two scalars
}

// Anything over the limit is reported as limit + 1, whatever the true distance is.
TEST(WordsTest, EditDistanceCountsScalarsAndStopsAtTheLimit) {
  struct Case {
    std::string a, b;
    std::size_t limit, distance;
  };
  // "kitten" and "sitting" are 3 apart; with limit 2 the 3 means only "more than 2". "abcdefgh"
  // and "a" differ by 7 in length, so they give 3 without a table.
  const Case cases[] = {
      {"kitten", "sitting", 5, 3}, {"kitten", "sitting", 2, 3},  // over the limit: limit + 1
      {"", "abc", 5, 3},           {"gleich", "gleich", 2, 0},
      {"über", "uber", 2, 1},      {"日本語文", "日本語版", 2, 1},  // 3 bytes, one scalar
      {"abcdefgh", "a", 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b, c.limit), c.distance) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace talvero::engine
