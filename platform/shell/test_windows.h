// For the shell's tests: a window setting with a label, a size and a placement, hidden, with the
// other settings at their defaults.
#pragma once

#include <string>

#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

inline WindowConfig win(std::string label, LogicalSize size = {800, 600}, bool centered = false) {
  WindowConfig c;
  c.label = std::move(label);
  c.page = c.label + ".html";
  c.size = size;
  c.centered = centered;
  c.visible = false;
  return c;
}

}  // namespace talvero::platform::shell
