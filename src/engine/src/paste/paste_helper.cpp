/*
 * Finds the fernhand helper and runs it under a time limit. The search goes through an ordered
 * list of candidate paths and takes the first that exists; the run starts the process, polls it
 * until it ends or the deadline passes, and then collects its exit code and output. Failures of
 * both come back as a PasteError, whose text() gives the message.
 */
#include "talvero/engine/paste/paste_helper.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_tree.h"
#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/duration_text.h"
#include "talvero/store/data_file_error.h"

#ifndef TALVERO_PASTE_HELPER_DEV_DIR
#define TALVERO_PASTE_HELPER_DEV_DIR ""
#endif

namespace talvero::engine {
namespace {

constexpr std::string_view kHelperName = "fernhand";
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// Tests presence only, and stat follows links, so a dangling link counts as absent. Whether the
// file can be run shows at the spawn.
bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string debug_path_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    // A path is raw bytes and need not be UTF-8, so it is converted with replacement before
    // quoting.
    out += text::debug_quoted(text::utf8_lossy(paths[i].native()));
  }
  return out + "]";
}

}  // namespace

PasteError PasteError::not_found(std::vector<std::filesystem::path> tried) {
  return {.kind = Kind::kNotFound, .tried = std::move(tried)};
}
PasteError PasteError::no_target() { return {.kind = Kind::kNoTarget}; }
PasteError PasteError::temp_file(std::string message) {
  return {.kind = Kind::kTempFile, .message = std::move(message)};
}
PasteError PasteError::exited(int32_t code, std::string message) {
  return {.kind = Kind::kExited, .message = std::move(message), .code = code};
}
PasteError PasteError::spawn(std::string message) {
  return {.kind = Kind::kSpawn, .message = std::move(message)};
}
PasteError PasteError::timed_out(std::chrono::nanoseconds after) {
  return {.kind = Kind::kTimedOut, .after = after};
}

std::string PasteError::text() const {
  switch (kind) {
    case Kind::kNotFound:
      return fmt::format("fernhand helper not found (tried {})", debug_path_list(tried));
    case Kind::kNoTarget:
      return "no candidate target window";
    case Kind::kTempFile:
      return fmt::format("temp file: {}", message);
    case Kind::kExited:
      return fmt::format("fernhand exited {}: {}", code, message);
    case Kind::kSpawn:
      return fmt::format("fernhand spawn: {}", message);
    case Kind::kTimedOut:
      return fmt::format("fernhand timed out after {}", format_duration(after));
  }
  // Reached only by a value that matches no case above.
  return {};
}

// The order is the preference. With /opt/app and /src it gives /opt/app/fernhand, then
// /opt/app/fernhand-x86_64-unknown-linux-gnu, then
// /src/binaries/fernhand-x86_64-unknown-linux-gnu. A missing program folder or an empty dev_dir
// leaves its entries out.
std::vector<std::filesystem::path> paste_helper_candidates(
    const std::optional<std::filesystem::path>& program_dir, const std::filesystem::path& dev_dir) {
  const std::string triple_name = fmt::format("{}-{}", kHelperName, kTargetTriple);
  std::vector<std::filesystem::path> candidates;
  if (program_dir) {
    candidates.push_back(*program_dir / kHelperName);
    candidates.push_back(*program_dir / triple_name);
  }
  if (!dev_dir.empty()) candidates.push_back(dev_dir / "binaries" / triple_name);
  return candidates;
}

Result<std::filesystem::path, PasteError> locate_paste_helper(
    const std::optional<std::filesystem::path>& program_dir, const std::filesystem::path& dev_dir) {
  std::vector<std::filesystem::path> candidates = paste_helper_candidates(program_dir, dev_dir);
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  // The whole list goes into the error, so the message can name each path that was tried.
  return err(PasteError::not_found(std::move(candidates)));
}

Result<std::filesystem::path, PasteError> locate_paste_helper() {
  std::optional<std::filesystem::path> program_dir;
  // If the program's own path is unknown, program_dir stays unset and the search goes on without
  // it.
  if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path()) {
    program_dir = exe->parent_path();
  }
  // The development folder is searched only when the program runs from the build tree; otherwise
  // the empty path drops that candidate.
  const bool development = runs_from_build_tree(program_dir, TALVERO_PASTE_HELPER_DEV_DIR);
  return locate_paste_helper(program_dir, development
                                              ? std::filesystem::path(TALVERO_PASTE_HELPER_DEV_DIR)
                                              : std::filesystem::path());
}

Result<HelperOutput, PasteError> run_paste_helper(platform::ProcessSpawner& spawner,
                                                  platform::Command command, Clock& clock) {
  // Set here whatever the caller chose, because both output pipes are read below.
  command.std_in = platform::Stdio::kInherit;
  command.std_out = platform::Stdio::kPipe;
  command.std_err = platform::Stdio::kPipe;
  auto spawned = spawner.spawn(command);
  if (!spawned) return err(PasteError::spawn(spawned.error().text()));
  platform::ChildProcess& child = **spawned;

  // Taken once, after the start, on the monotonic clock, so changes to the wall clock neither
  // shorten nor lengthen the limit.
  const MonoTime deadline = clock.mono_now() + kPasteHelperTimeout;
  for (;;) {
    // Asked before the deadline is checked, so a helper that has ended by then still counts as
    // finished and not as timed out.
    auto status = child.try_wait();
    if (!status) return err(PasteError::spawn(fmt::format("try_wait: {}", status.error().text())));
    if (*status) {
      HelperOutput out;
      // An end without an exit code becomes -1, which callers that test for 0 treat as a failure.
      out.code = (*status)->code.value_or(-1);
      // Read errors keep what was read; the caller only logs these texts.
      (void)platform::read_pipe_to_string(child.stdout_fd(), out.std_out);
      (void)platform::read_pipe_to_string(child.stderr_fd(), out.std_err);
      return out;
    }
    const MonoTime now = clock.mono_now();
    // The kill comes first, since wait would otherwise block for as long as the helper runs.
    if (now >= deadline) {
      (void)child.kill_tree();
      (void)child.wait();
      return err(PasteError::timed_out(kPasteHelperTimeout));
    }
    // The last pause is cut to the time left: with 10 ms to go and a 30 ms poll it lasts 10 ms.
    // The check above keeps it above zero.
    const auto poll = std::min<std::chrono::nanoseconds>(kPasteHelperPoll, deadline - now);
    if (&clock != &system_clock()) {
      clock.sleep_for(poll);  // a test's clock, whose sleeps take no time
      continue;
    }
    // On the machine's clock the time between two polls is spent waiting for the end, so an
    // attempt ends when fernhand does, not up to 30 ms later.
    auto waited = child.wait_for(poll);
    // Only a failure matters here; the exit status is picked up by try_wait at the top of the
    // loop.
    if (!waited) return err(PasteError::spawn(fmt::format("try_wait: {}", waited.error().text())));
  }
}

}  // namespace talvero::engine
