// The stand-in tool of the runner's tests (tests/fixtures/tool_script.py): its actions are its
// arguments.
#pragma once

#include <string>
#include <vector>

#include "talvero/platform/process.h"

namespace talvero::bootwell::testing {

inline const std::string kToolScript = TALVERO_TOOL_SCRIPT;

inline platform::Command tool(std::vector<std::string> actions) {
  return platform::Command{.program = kToolScript, .args = std::move(actions)};
}

}  // namespace talvero::bootwell::testing
