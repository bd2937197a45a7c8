/*
 * Builds the input records for a paste and hands them to the desktop in a single call, either as a
 * key chord or as a right click. paste_keys_for_class picks the chord from the window's class, and
 * send_paste_keys turns that choice into scan codes, then into presses and releases. Both senders
 * finish in check_sent, which makes an incomplete insertion an error carrying the desktop's
 * last-error code.
 */
#include "paste_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvero::fernhand {

namespace {

using platform::InputRecord;
using platform::InputType;

// The mapping is cut to 16 bits before it is compared with `least`. A mapping of 0x10005 therefore
// counts as 0x05 and is raised to 0x1D for Ctrl, and a key without a mapping, 0, gets the usual
// code as well.
std::uint16_t scan_code(platform::PasteDesktop& desktop, std::uint32_t vk, std::uint16_t least) {
  auto scan = static_cast<std::uint16_t>(desktop.map_virtual_key(vk, platform::kMapvkVkToVsc));
  return std::max(scan, least);
}

// Sets only the scan code and flags; the other fields keep the defaults of InputRecord.
InputRecord key(std::uint16_t scan, std::uint32_t flags) {
  InputRecord record;
  record.type = InputType::kKeyboard;
  record.ki.scan = scan;
  record.ki.flags = flags;
  return record;
}

InputRecord mouse(std::uint32_t flags) {
  InputRecord record;
  record.type = InputType::kMouse;
  record.mi.flags = flags;
  return record;
}

// Call this directly after the send: the last-error code is read here, and another desktop call in
// between could replace it. Two of four records sent with code 87 gives "SendInput sent 2/4
// err=87".
Status<std::string> check_sent(platform::PasteDesktop& desktop, std::uint32_t sent,
                               std::size_t given) {
  if (sent < given) {
    return err(fmt::format("SendInput sent {}/{} err={}", sent, given, desktop.get_last_error()));
  }
  return Unit{};
}

}  // namespace

PasteKeys paste_keys_for_class(std::string_view class_name) {
  // WM_CLASS class names of terminal emulators, lower-cased.
  static constexpr std::array<std::pair<std::string_view, PasteKeys>, 24> kTerminals = {{
      {"xterm", PasteKeys::kShiftInsert},
      {"uxterm", PasteKeys::kShiftInsert},
      {"gnome-terminal", PasteKeys::kCtrlShiftV},
      {"gnome-terminal-server", PasteKeys::kCtrlShiftV},
      {"konsole", PasteKeys::kCtrlShiftV},
      {"xfce4-terminal", PasteKeys::kCtrlShiftV},
      {"alacritty", PasteKeys::kCtrlShiftV},
      {"kitty", PasteKeys::kCtrlShiftV},
      {"urxvt", PasteKeys::kCtrlShiftV},
      {"rxvt", PasteKeys::kCtrlShiftV},
      {"tilix", PasteKeys::kCtrlShiftV},
      {"terminator", PasteKeys::kCtrlShiftV},
      {"mate-terminal", PasteKeys::kCtrlShiftV},
      {"lxterminal", PasteKeys::kCtrlShiftV},
      {"qterminal", PasteKeys::kCtrlShiftV},
      {"terminology", PasteKeys::kCtrlShiftV},
      {"st", PasteKeys::kCtrlShiftV},
      {"st-256color", PasteKeys::kCtrlShiftV},
      {"org.wezfurlong.wezterm", PasteKeys::kCtrlShiftV},
      {"foot", PasteKeys::kCtrlShiftV},
      {"sakura", PasteKeys::kCtrlShiftV},
      {"guake", PasteKeys::kCtrlShiftV},
      {"tilda", PasteKeys::kCtrlShiftV},
      {"deepin-terminal", PasteKeys::kCtrlShiftV},
  }};
  // The table holds lower-case names, so the class is folded first: "XTerm" becomes "xterm". A new
  // entry with a capital letter would never match.
  std::string lower(class_name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, keys] : kTerminals) {
    // The whole name must match. "xterm-like" is not taken for xterm and, like an empty class,
    // ends at Ctrl+V.
    if (name == lower) return keys;
  }
  return PasteKeys::kCtrlV;
}

Result<platform::KeyDelivery, std::string> send_paste_keys(platform::PasteDesktop& desktop,
                                                           PasteKeys keys, platform::Hwnd target) {
  const std::uint16_t ctrl = scan_code(desktop, platform::kVkControl, 0x1D);
  const std::uint16_t shift = scan_code(desktop, platform::kVkShift, 0x2A);
  // Modifiers go first and the key that triggers the paste last, so that they are already held
  // when it is pressed.
  std::vector<std::uint16_t> chord;
  switch (keys) {
    case PasteKeys::kCtrlV:
      chord = {ctrl, scan_code(desktop, platform::kVkV, 0x2F)};
      break;
    case PasteKeys::kCtrlShiftV:
      chord = {ctrl, shift, scan_code(desktop, platform::kVkV, 0x2F)};
      break;
    case PasteKeys::kShiftInsert:
      chord = {shift, scan_code(desktop, platform::kVkInsert, 0x52)};
      break;
  }
  constexpr std::uint32_t kDown = platform::kKeyeventfScancode;
  constexpr std::uint32_t kUp = platform::kKeyeventfScancode | platform::kKeyeventfKeyup;
  std::vector<InputRecord> records;
  for (std::uint16_t scan : chord) records.push_back(key(scan, kDown));
  // Releasing in reverse keeps the modifiers down until the main key is up. Ctrl+Shift+V thus
  // becomes six records: Ctrl, Shift, V down, then V, Shift, Ctrl up.
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) records.push_back(key(*it, kUp));
  // The starting value, which stands unless the desktop writes another through the pointer.
  platform::KeyDelivery delivery = platform::KeyDelivery::kNowhere;
  std::uint32_t sent =
      desktop.send_input_to(target, records, static_cast<int>(sizeof(InputRecord)), &delivery);
  // The delivery is returned only when the full count was sent; otherwise the caller gets the
  // error and no delivery.
  if (auto checked = check_sent(desktop, sent, records.size()); !checked) {
    return err(std::move(checked.error()));
  }
  return delivery;
}

Status<std::string> send_right_click(platform::PasteDesktop& desktop) {
  // The records carry button flags and no movement flag, so the click happens at the cursor's
  // current position.
  const std::array<InputRecord, 2> records = {mouse(platform::kMouseeventfRightdown),
                                              mouse(platform::kMouseeventfRightup)};
  // The send is an argument, so it has finished before check_sent reads the last-error code.
  return check_sent(desktop, desktop.send_input(records, static_cast<int>(sizeof(InputRecord))),
                    records.size());
}

}  // namespace talvero::fernhand
