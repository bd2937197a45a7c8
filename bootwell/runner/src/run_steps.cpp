/*
 * Holds the steps the runner's modes share, each of which writes its outcome to setup.log and, on
 * failure, returns the German-framed text for the user. start_tool comes first and yields the
 * child; output_verdict, timed_out or failed_while_running then closes the run. The log gets the
 * full outputs, the user a shortened detail with the log's path.
 */
#include "run_steps.h"

#include <fmt/format.h>

#include "talvero/bootwell/files/setup_log.h"
#include "talvero/common/text.h"

namespace talvero::bootwell::detail {

namespace {

constexpr std::size_t kDetailScalars = 1200;
constexpr std::string_view kUnknownError = "Unbekannter Fehler";

// Counts code points, not bytes, so the cut cannot fall inside a UTF-8 sequence: "ü" takes two
// bytes but counts as one.
std::string first_scalars(std::string_view utf8, std::size_t count) {
  std::u32string scalars = text::to_scalars(utf8);
  if (scalars.size() > count) scalars.resize(count);
  return text::from_scalars(scalars);
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  double seconds = std::chrono::duration<double>(limit).count();
  // The general format drops trailing zeros: 300 ms gives "0.3" and one second gives "1".
  return fmt::format("{:g}", seconds);
}

}  // namespace

void RunLog::append(std::string_view text) const { append_setup_log(path, text); }

std::string RunLog::failure(std::string_view detail) const {
  return fmt::format("{}: {}. Log: {}", label, detail, path.string());
}

std::string quoted_command_line(const platform::Command& command) {
  std::string out;
  out += text::debug_quoted(command.program);
  for (const std::string& arg : command.args) {
    out.push_back(' ');
    out += text::debug_quoted(arg);
  }
  return out;
}

std::string status_text(const platform::ExitStatus& status) {
  if (status.code) return fmt::format("Some({})", *status.code);
  return fmt::format("None (signal {})", status.signal.value_or(0));
}

Result<std::shared_ptr<platform::ChildProcess>, std::string> start_tool(
    platform::ProcessSpawner& spawner, const RunLog& log, platform::Command command) {
  // Overrides whatever the caller set for the streams and the priority; the command is a by-value
  // copy.
  command.std_in = platform::Stdio::kNull;
  command.std_out = platform::Stdio::kPipe;
  command.std_err = platform::Stdio::kPipe;
  command.below_normal_priority = true;
  // Logged before the spawn, so that a program that cannot start still leaves its command line in
  // the log.
  log.append(fmt::format("run {}: {}", log.label, quoted_command_line(command)));
  auto child = spawner.spawn(command);
  if (!child) {
    return err(start_failed(log, child.error().text()));
  }
  return std::shared_ptr<platform::ChildProcess>(std::move(*child));
}

std::string start_failed(const RunLog& log, std::string_view error) {
  log.append(fmt::format("{} failed to start: {}", log.label, error));
  return fmt::format("Befehl konnte nicht gestartet werden ({}): {}. Log: {}", log.label, error,
                     log.path.string());
}

RunResult output_verdict(const RunLog& log, const platform::ProcessOutput& output) {
  if (output.status.success()) {
    log.append(fmt::format("{} ok", log.label));
    return Unit{};
  }
  std::string std_err(text::trim(text::utf8_lossy(output.std_err)));
  std::string std_out(text::trim(text::utf8_lossy(output.std_out)));
  log.append(fmt::format("{} failed with status {}\nstderr:\n{}\nstdout:\n{}", log.label,
                         status_text(output.status), std_err, std_out));
  // Tested after trimming, so a standard error of nothing but blanks gives way to standard output,
  // and the fixed text is used when both are empty.
  std::string_view detail = !std_err.empty()   ? std::string_view(std_err)
                            : !std_out.empty() ? std::string_view(std_out)
                                               : kUnknownError;
  return err(log.failure(first_scalars(detail, kDetailScalars)));
}

std::string timed_out(const RunLog& log, std::chrono::nanoseconds limit) {
  std::string after = seconds_text(limit);
  log.append(fmt::format("{} timed out after {} s", log.label, after));
  return log.failure(fmt::format("timed out after {} s", after));
}

std::string failed_while_running(const RunLog& log, std::string_view error) {
  log.append(fmt::format("{} failed while running: {}", log.label, error));
  return log.failure(error);
}

// The kill comes first, so that the wait normally ends soon; the wait is bounded so a child that
// does not go away cannot hold the caller. Both results are dropped, as the caller already has its
// failure to report.
void kill_and_reap(platform::ChildProcess& child, std::chrono::nanoseconds reap) {
  (void)child.kill_tree();
  (void)child.wait_for(reap);
}

}  // namespace talvero::bootwell::detail
