// The steps every mode of the runner shares: starting a child, the verdict on a finished one,
// the time-out, and killing what may still run.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "talvero/bootwell/runner/runner.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell::detail {

// The label and setup.log of one run, for its log lines and texts.
struct RunLog {
  const std::filesystem::path& path;
  std::string_view label;

  void append(std::string_view text) const;
  // "{label}: {detail}. Log: {setup.log}"
  std::string failure(std::string_view detail) const;
};

// The program and each argument as text::debug_quoted shows them, separated by blanks.
std::string quoted_command_line(const platform::Command& command);

// "Some(3)", or "None (signal 9)" for a child ended by a signal.
std::string status_text(const platform::ExitStatus& status);

// Logs "run {label}: {cmd}" and starts the command with null input, piped output and
// below-normal priority. A failure is logged and becomes the user's text.
Result<std::shared_ptr<platform::ChildProcess>, std::string> start_tool(
    platform::ProcessSpawner& spawner, const RunLog& log, platform::Command command);

// Logs "{label} failed to start: {}" and gives "Befehl konnte nicht gestartet werden ...".
std::string start_failed(const RunLog& log, std::string_view error);

// Blocking and progress mode: "{label} ok", or the failure with both outputs.
RunResult output_verdict(const RunLog& log, const platform::ProcessOutput& output);

// Logs "{label} timed out after {} s" and gives the text.
std::string timed_out(const RunLog& log, std::chrono::nanoseconds limit);

// Logs "{label} failed while running: {}" and gives the text.
std::string failed_while_running(const RunLog& log, std::string_view error);

// SIGKILL to the tree, then waits at most `reap` for the child to be reaped.
void kill_and_reap(platform::ChildProcess& child, std::chrono::nanoseconds reap);

}  // namespace talvero::bootwell::detail
