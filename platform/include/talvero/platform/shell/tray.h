// The notification-area icon: its menu and the events of icon and menu.
//
// Handlers run on the shell's event-loop thread. A right click opens the menu; with
// `menu_on_left_click` false a left click reaches only the icon handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

class App;

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string text) {
    return {std::move(id), std::move(text), true, false};
  }
  static MenuItem separator_item() { return {"", "", true, true}; }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
  friend bool operator==(const TrayIconEvent&, const TrayIconEvent&) = default;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  // A setup that fails after `create_tray` answered (the icon is made once the session bus is
  // reached); the program then runs without the icon.
  std::function<void(App&, const ShellError&)> on_setup_failed;
};

}  // namespace talvero::platform::shell
