/*
 * Checks the key-name functions with tables of inputs and expected results, and the key queries on
 * a fake keyboard. Texts go through the whole parser, while the code table is asked with bare
 * tokens, so a variant spelling is accepted in the first test and refused in the second. The fake
 * keyboard also counts its queries, which shows where a lookup stops.
 */
#include "talvero/engine/hotkey/hotkey_names.h"

#include <gtest/gtest.h>

#include "talvero/platform/fake_keyboard.h"

namespace talvero::engine {
namespace {

using Tokens = std::set<std::string>;

TEST(HotkeyNamesTest, ParsesTextsToCombinations) {
  struct Case {
    std::string text;
    Tokens tokens;  // empty: disabled
  };
  // The rows fall into three groups: spellings that reach the same tokens, blank pieces that are
  // dropped, and names that empty the whole result. "ctrl++win" splits into "ctrl", "" and "win"
  // and loses only the blank piece, whereas "ctrl+foo" loses ctrl as well. "f05" is kept as
  // written, so it is a different token from "f5" although both give the code 0x74.
  const Case cases[] = {
      {"ctrl+win", {"ctrl", "win"}},
      {"Strg + Win", {"ctrl", "win"}},
      {"win+ctrl+delete", {"ctrl", "delete", "win"}},
      {"ctrl+win+delete", {"ctrl", "delete", "win"}},
      {"ctrl+Ctrl", {"ctrl"}},
      {"ctrl++win", {"ctrl", "win"}},
      {"+ctrl+win+", {"ctrl", "win"}},
      {"STEUERUNG+Umschalt+AltGr", {"alt", "ctrl", "shift"}},
      {"linke Windows+Entf", {"delete", "win"}},
      {"Control+Esc", {"ctrl", "escape"}},
      {"Bild Hoch", {"page-up"}},
      {"pfeil links+Pos1+Ende+Einfg", {"arrow-left", "end", "home", "insert"}},
      {"maus zurück", {"mouse-back"}},
      {"Maus Zurueck", {"mouse-back"}},
      {"mouse-left+ctrl", {"ctrl", "mouse-left"}},
      {"\u00a0ctrl\u2003+\tspacebar", {"ctrl", "space"}},  // Unicode white space is trimmed
      {"F5", {"f5"}},
      {"f05", {"f05"}},
      {"f", {"f"}},
      {"num-7+plus+num-add", {"num-7", "num-add", "plus"}},
      {"", {}},
      {"  ", {}},
      {"+ + +", {}},
      {"ctrl+foo", {}},
      {"MAUS ZURÜCK", {}},  // the umlaut is not lower-cased
      {"page  up", {}},     // inner blanks are significant
      {"f0", {}},
      {"f25", {}},
      {"num-10", {}},
      {"ctrl+?", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hotkey_combo(c.text).tokens, c.tokens) << "text: " << c.text;
  }
}

TEST(HotkeyNamesTest, MapsTokensToVirtualKeys) {
  using Vks = std::vector<platform::VirtualKey>;
  struct Case {
    std::string token;
    std::optional<Vks> vks;
  };
  // The rows around f0, f25 and num-10 pin the bounds of the numbered keys. f99999999999 does not
  // fit 32 bits and is refused by the number reading itself, and "num-" has no digits left to
  // read.
  const Case cases[] = {
      {"ctrl", Vks{0x11, 0xA2, 0xA3}},
      {"win", Vks{0x5B, 0x5C}},
      {"mouse-forward", Vks{0x06}},
      {"quote", Vks{0xDE}},
      {"a", Vks{0x41}},
      {"Z", Vks{0x5A}},
      {"7", Vks{0x37}},
      {"f", Vks{0x46}},
      {"f1", Vks{0x70}},
      {"f5", Vks{0x74}},
      {"f05", Vks{0x74}},
      {"f+5", Vks{0x74}},  // the signed reading accepts a plus sign
      {"f24", Vks{0x87}},
      {"num-0", Vks{0x60}},
      {"num-7", Vks{0x67}},
      {"f0", std::nullopt},
      {"f25", std::nullopt},
      {"f-1", std::nullopt},
      {"f99999999999", std::nullopt},
      {"num-", std::nullopt},
      {"num-10", std::nullopt},
      {"+", std::nullopt},
      {"strg", std::nullopt},  // variants are no tokens
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_vks(c.token), c.vks) << "token: " << c.token;
  EXPECT_EQ(key_table().size(), 46u);
  // Both x1 and y2 are unknown; the one that comes first is returned.
  EXPECT_EQ(first_invalid_key(std::vector<std::string>{"ctrl", "x1", "y2"}), "x1");
  EXPECT_EQ(first_invalid_key(std::vector<std::string>{"ctrl", "win"}), std::nullopt);
}

TEST(HotkeyNamesTest, KeyIsDownWhenAnyOfItsCodesIs) {
  platform::FakeKeyboard keys;
  keys.press(0xA3);  // right Control
  EXPECT_TRUE(is_key_down(keys, "ctrl"));
  EXPECT_FALSE(is_key_down(keys, "win"));
  EXPECT_EQ(keys.queries(), 3 + 2) << "ctrl asks all three codes, win both";

  keys.press(0x11);
  // 0x11 is the first code in the row of ctrl, so pressing it cuts the lookup from three queries
  // to one.
  const int before = keys.queries();
  EXPECT_TRUE(is_key_down(keys, "ctrl"));
  EXPECT_EQ(keys.queries(), before + 1) << "asking stops at the first code that is down";

  const int asked = keys.queries();
  EXPECT_FALSE(is_key_down(keys, "nokey"));
  EXPECT_EQ(keys.queries(), asked) << "a name that is no key asks nothing";
}

TEST(HotkeyNamesTest, ComboIsDownOnlyWhenNotEmptyAndWhole) {
  platform::FakeKeyboard keys;
  // One code per key is enough: 0x11 stands for ctrl and 0x5B for win, without their other codes
  // being down.
  keys.set_held({0x11, 0x5B});
  EXPECT_TRUE(combo_is_down(parse_hotkey_combo("ctrl+win"), keys));
  EXPECT_FALSE(combo_is_down(parse_hotkey_combo("ctrl+win+delete"), keys));
  EXPECT_FALSE(combo_is_down(parse_hotkey_combo(""), keys));
  EXPECT_FALSE(combo_is_down(parse_hotkey_combo("ctrl+foo"), keys));
}

}  // namespace
}  // namespace talvero::engine
