// What a paste run needs besides the desktop: its two output streams, the FERNHAND_DEBUG
// lookup (asked again at every step) and the sleeps of the clipboard retries and activation.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string_view>

namespace talvero::fernhand {

struct PasteEnv {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::function<bool()> debug_enabled;
  std::function<void(std::chrono::milliseconds)> sleep;

  // Writes the step's tag and a line feed to `err` while debugging is on.
  void debug_step(std::string_view tag) const;
};

}  // namespace talvero::fernhand
