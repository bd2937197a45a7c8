// Hotkey texts: key names (tokens) joined by "+", such as "ctrl+win", with German and English
// variants of the names accepted. Each token maps to Windows virtual-key codes; a token is
// down when any of its codes is down. A text that names anything that is no key parses to the
// empty combination, which is never down: the hotkey is disabled.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/platform/keyboard.h"

namespace talvero::engine {

inline constexpr std::string_view kDefaultRecordHotkey = "ctrl+win";
inline constexpr std::string_view kDefaultCorrectionHotkey = "win+ctrl+delete";

// One named row of the key table: a token and its virtual-key codes.
struct KeyTableRow {
  std::string_view token;
  std::vector<platform::VirtualKey> vks;
};

// The 46 named keys and buttons, in table order (letters, digits, f1-f24 and num-0 to num-9
// are computed by rule and are not in it).
std::span<const KeyTableRow> key_table();

// A set of distinct tokens; empty means disabled.
struct HotkeyCombo {
  std::set<std::string> tokens;
  bool empty() const { return tokens.empty(); }
  friend bool operator==(const HotkeyCombo&, const HotkeyCombo&) = default;
};

// Maps one lower-cased, trimmed piece of a hotkey text to its token; other pieces come back
// unchanged.
std::string normalize_key_name(std::string_view piece);

// The token's virtual-key codes, or nothing when the token is no key name.
std::optional<std::vector<platform::VirtualKey>> key_vks(std::string_view token);

// Whether any code of the token is down now; asks the codes in order and stops at the first
// that is down. False, without asking, for a token that is no key name.
bool is_key_down(platform::KeyState& keys, std::string_view token);

// The first token that is no key name.
std::optional<std::string> first_invalid_key(std::span<const std::string> tokens);

// Parses a hotkey text; never fails.
HotkeyCombo parse_hotkey_combo(std::string_view text);

// Not empty and every token down (stops asking at the first token that is up).
bool combo_is_down(const HotkeyCombo& combo, platform::KeyState& keys);

}  // namespace talvero::engine
