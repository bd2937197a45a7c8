/*
 * Turns hotkey texts such as "Strg + Win" into sets of key tokens and tells whether the keys of
 * such a set are down. A text is split at plus signs; its pieces are trimmed, lower-cased, mapped
 * from variant spellings to tokens and checked for virtual-key codes. One piece that names no key
 * empties the whole combination, and an empty combination never counts as down.
 */
#include "talvero/engine/hotkey/hotkey_names.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "talvero/common/text.h"

namespace talvero::engine {
namespace {

// Built once, on the first call, and kept until the program exits, so the span given out by
// key_table stays valid.
const std::vector<KeyTableRow>& table() {
  static const std::vector<KeyTableRow> rows = {
      {"ctrl", {0x11, 0xA2, 0xA3}},
      {"shift", {0x10, 0xA0, 0xA1}},
      {"alt", {0x12, 0xA4, 0xA5}},
      {"win", {0x5B, 0x5C}},
      {"mouse-left", {0x01}},
      {"mouse-right", {0x02}},
      {"mouse-middle", {0x04}},
      {"mouse-back", {0x05}},
      {"mouse-forward", {0x06}},
      {"backspace", {0x08}},
      {"tab", {0x09}},
      {"enter", {0x0D}},
      {"pause", {0x13}},
      {"caps-lock", {0x14}},
      {"escape", {0x1B}},
      {"space", {0x20}},
      {"page-up", {0x21}},
      {"page-down", {0x22}},
      {"end", {0x23}},
      {"home", {0x24}},
      {"arrow-left", {0x25}},
      {"arrow-up", {0x26}},
      {"arrow-right", {0x27}},
      {"arrow-down", {0x28}},
      {"print-screen", {0x2C}},
      {"insert", {0x2D}},
      {"delete", {0x2E}},
      {"num-multiply", {0x6A}},
      {"num-add", {0x6B}},
      {"num-separator", {0x6C}},
      {"num-subtract", {0x6D}},
      {"num-decimal", {0x6E}},
      {"num-divide", {0x6F}},
      {"num-lock", {0x90}},
      {"scroll-lock", {0x91}},
      {"semicolon", {0xBA}},
      {"plus", {0xBB}},
      {"comma", {0xBC}},
      {"minus", {0xBD}},
      {"period", {0xBE}},
      {"slash", {0xBF}},
      {"backtick", {0xC0}},
      {"bracket-left", {0xDB}},
      {"backslash", {0xDC}},
      {"bracket-right", {0xDD}},
      {"quote", {0xDE}},
  };
  return rows;
}

// The lookup is exact and parse_hotkey_combo lower-cases ASCII letters before it, so a new
// spelling must be entered with those in lower case. Its value must be a token that key_vks knows.
const std::map<std::string_view, std::string_view>& variants() {
  static const std::map<std::string_view, std::string_view> m = {
      {"strg", "ctrl"},
      {"control", "ctrl"},
      {"steuerung", "ctrl"},
      {"altgr", "alt"},
      {"umschalt", "shift"},
      {"meta", "win"},
      {"windows", "win"},
      {"left windows", "win"},
      {"linke windows", "win"},
      {"right windows", "win"},
      {"rechte windows", "win"},
      {"del", "delete"},
      {"entf", "delete"},
      {"esc", "escape"},
      {"leer", "space"},
      {"spacebar", "space"},
      {"back", "backspace"},
      {"return", "enter"},
      {"einfg", "insert"},
      {"pos1", "home"},
      {"ende", "end"},
      {"page up", "page-up"},
      {"bild hoch", "page-up"},
      {"page down", "page-down"},
      {"bild runter", "page-down"},
      {"arrow up", "arrow-up"},
      {"pfeil hoch", "arrow-up"},
      {"arrow down", "arrow-down"},
      {"pfeil runter", "arrow-down"},
      {"arrow left", "arrow-left"},
      {"pfeil links", "arrow-left"},
      {"arrow right", "arrow-right"},
      {"pfeil rechts", "arrow-right"},
      {"maus links", "mouse-left"},
      {"mouse left", "mouse-left"},
      {"maus rechts", "mouse-right"},
      {"mouse right", "mouse-right"},
      {"maus mitte", "mouse-middle"},
      {"mouse middle", "mouse-middle"},
      {"mouse back", "mouse-back"},
      {"maus zurück", "mouse-back"},
      {"maus zurueck", "mouse-back"},
      {"maus vor", "mouse-forward"},
      {"mouse forward", "mouse-forward"},
  };
  return m;
}

// A signed 32-bit decimal: optional sign, at least one digit, nothing else.
std::optional<int32_t> parse_i32(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here; without the inner
  // check "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number out of range sets ec, and trailing text as in "5x" leaves end short of the last
  // character.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::span<const KeyTableRow> key_table() { return table(); }

// An unknown name comes back unchanged; key_vks decides later whether it is a key.
std::string normalize_key_name(std::string_view piece) {
  auto it = variants().find(piece);
  return std::string(it == variants().end() ? piece : it->second);
}

std::optional<std::vector<platform::VirtualKey>> key_vks(std::string_view token) {
  // The table goes first, so num-lock and num-add are found before the numeric branch for num- is
  // tried.
  for (const KeyTableRow& row : table()) {
    if (row.token == token) return row.vks;
  }
  if (token.size() == 1) {
    const char c = token[0];
    // Both cases of a letter give one code: "a" becomes 0x61 - 0x61 + 0x41 = 0x41, as "A" does.
    if (c >= 'a' && c <= 'z') return std::vector<platform::VirtualKey>{uint32_t(c - 'a' + 'A')};
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return std::vector<platform::VirtualKey>{static_cast<uint32_t>(c)};
    }
    return std::nullopt;
  }
  if (token.front() == 'f') {
    // f1 gives 0x70 and f24 gives 0x87; without the lower bound f0 would give 0x6F, the code of
    // num-divide.
    if (auto n = parse_i32(token.substr(1)); n && *n >= 1 && *n <= 24) {
      return std::vector<platform::VirtualKey>{static_cast<uint32_t>(0x6F + *n)};
    }
  }
  if (token.size() >= 4 && token.substr(0, 4) == "num-") {
    // num-9 gives 0x69; without the upper bound num-10 would give 0x6A, the code of num-multiply.
    if (auto n = parse_i32(token.substr(4)); n && *n >= 0 && *n <= 9) {
      return std::vector<platform::VirtualKey>{static_cast<uint32_t>(0x60 + *n)};
    }
  }
  return std::nullopt;
}

bool is_key_down(platform::KeyState& keys, std::string_view token) {
  auto vks = key_vks(token);
  if (!vks) return false;
  return std::any_of(vks->begin(), vks->end(), [&](auto vk) { return keys.is_vk_down(vk); });
}

std::optional<std::string> first_invalid_key(std::span<const std::string> tokens) {
  for (const std::string& t : tokens) {
    if (!key_vks(t)) return t;
  }
  return std::nullopt;
}

HotkeyCombo parse_hotkey_combo(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // With <= the text after the last plus gets its turn even when it is empty; start then passes
  // the size and the loop ends.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string_view piece = text::trim(text.substr(start, plus - start));
    if (!piece.empty()) tokens.push_back(normalize_key_name(text::ascii_lower(piece)));
    start = plus + 1;
  }
  if (first_invalid_key(tokens)) return {};
  return {std::set<std::string>(tokens.begin(), tokens.end())};
}

bool combo_is_down(const HotkeyCombo& combo, platform::KeyState& keys) {
  // std::all_of is true for an empty range, so without this line a disabled hotkey would count as
  // held all the time.
  if (combo.empty()) return false;
  return std::all_of(combo.tokens.begin(), combo.tokens.end(),
                     [&](const std::string& t) { return is_key_down(keys, t); });
}

}  // namespace talvero::engine
