#include "keyboard_wait.h"

#include <chrono>

namespace talvero::fernhand {

namespace {
constexpr std::chrono::milliseconds kPoll{25};
constexpr int kPolls = 40;  // 1 s
}  // namespace

Status<std::string> wait_for_free_keyboard(platform::PasteDesktop& desktop, platform::Hwnd target,
                                           const PasteEnv& env) {
  if (!desktop.keyboard_held_elsewhere()) return Unit{};
  // A program that grabs the keyboard while it is focused takes its paste keys all the same.
  if (desktop.keyboard_held_by(target)) {
    env.debug_step("sendinput:keyboard_held_by_target");
    return Unit{};
  }
  env.debug_step("sendinput:keyboard_held");
  for (int i = 0; i < kPolls; ++i) {
    env.sleep(kPoll);
    if (!desktop.keyboard_held_elsewhere()) return Unit{};
  }
  return err(std::string("keyboard held by another client"));
}

}  // namespace talvero::fernhand
