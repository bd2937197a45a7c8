#include "paste_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace talvero::fernhand {

namespace {

using platform::InputRecord;
using platform::InputType;

std::uint16_t scan_code(platform::PasteDesktop& desktop, std::uint32_t vk, std::uint16_t least) {
  auto scan = static_cast<std::uint16_t>(desktop.map_virtual_key(vk, platform::kMapvkVkToVsc));
  return std::max(scan, least);
}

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

Status<std::string> send(platform::PasteDesktop& desktop, std::span<const InputRecord> records) {
  std::uint32_t sent = desktop.send_input(records, static_cast<int>(sizeof(InputRecord)));
  if (sent < records.size()) {
    return err(
        fmt::format("SendInput sent {}/{} err={}", sent, records.size(), desktop.get_last_error()));
  }
  return Unit{};
}

}  // namespace

Status<std::string> send_ctrl_v(platform::PasteDesktop& desktop) {
  std::uint16_t ctrl = scan_code(desktop, platform::kVkControl, 0x1D);
  std::uint16_t v = scan_code(desktop, platform::kVkV, 0x2F);
  constexpr std::uint32_t kDown = platform::kKeyeventfScancode;
  constexpr std::uint32_t kUp = platform::kKeyeventfScancode | platform::kKeyeventfKeyup;
  const std::array<InputRecord, 4> records = {key(ctrl, kDown), key(v, kDown), key(v, kUp),
                                              key(ctrl, kUp)};
  return send(desktop, records);
}

Status<std::string> send_right_click(platform::PasteDesktop& desktop) {
  const std::array<InputRecord, 2> records = {mouse(platform::kMouseeventfRightdown),
                                              mouse(platform::kMouseeventfRightup)};
  return send(desktop, records);
}

}  // namespace talvero::fernhand
