// A tool run to completion for a test: its standard output, or "" when it could not start.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "talvero/platform/process.h"

namespace talvero::testing {

inline std::string tool_output(std::string program, std::vector<std::string> args) {
  platform::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.std_in = platform::Stdio::kNull;
  command.std_out = platform::Stdio::kPipe;
  command.std_err = platform::Stdio::kNull;
  auto child = platform::system_process_spawner().spawn(command);
  if (!child) return "";
  auto output = platform::wait_with_output(**child);
  return output ? output->std_out : "";
}

}  // namespace talvero::testing
