// The installer's child-process runner: how a tool is started (null input, piped output,
// below-normal priority), what setup.log records of it ("run {label}: {cmd}", then "{label} ok"
// or the failure), the German text a failure reaches the user as ("... Log: {setup.log}"), and
// the bounds that keep a hung tool from holding the install forever.
//
// Three modes:
//  - blocking, `run_logged_command`: start, collect both outputs, verdict;
//  - progress, `run_uv_command`: a waiter thread collects the child while the calling thread
//    emits a tick update every period, driven by folder growth when the run has a growth watch;
//  - lines, `run_tool_with_lines`: standard output is handed over line by line while it runs.
//
// Every mode kills the child's tree when its bound passes ("{label}: timed out after {} s"),
// and never returns while the child may still run: on any exit other than a reaped child it
// kills the tree and reaps it (bounded). Once a child has ended, what it left in its group is
// killed and its pipes get a short grace, so a background helper cannot hold the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/runner/ticks.h"
#include "talvero/common/result.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell {

// The bounds of every run; tests shorten them.
struct RunnerLimits {
  std::chrono::nanoseconds uv_run = std::chrono::hours(2);          // any uv run
  std::chrono::nanoseconds audio_check = std::chrono::minutes(10);  // "verify audio stack"
  std::chrono::nanoseconds start_check = std::chrono::minutes(2);   // the runtime's start check
  // "prefetch model"; none: 600 s plus the model's expected bytes at 64 KiB/s.
  std::optional<std::chrono::nanoseconds> prefetch{};
  // No growth of the watched folders, or no rise of a line run's progress measure.
  std::chrono::nanoseconds inactivity = std::chrono::minutes(15);
  // The model fetch's own inactivity bound; none: `inactivity`.
  std::optional<std::chrono::nanoseconds> prefetch_inactivity{};
  std::chrono::nanoseconds pipe_grace = std::chrono::seconds(2);   // reading on after the end
  std::chrono::nanoseconds reap = std::chrono::seconds(5);         // waiting for a killed child
  std::chrono::nanoseconds line_wait = std::chrono::seconds(8);    // line mode's tick
  std::chrono::nanoseconds growth_scan = std::chrono::seconds(1);  // the growth watcher's pass
};

// A failure is the German text for the user.
using RunResult = Status<std::string>;

// Line mode: each standard-output line without its line end (lossy UTF-8); the tick handler
// gets the count of waits without a line, from 1 over the whole run.
using LineHandler = std::function<void(std::string_view line)>;
using TickHandler = std::function<void(uint64_t n)>;

struct LineRunBounds {
  std::optional<std::chrono::nanoseconds> time_limit{};
  // A measure of progress (for example bytes done); when set, the run is killed once it has not
  // risen for `RunnerLimits::inactivity`. Called on the calling thread.
  std::function<uint64_t()> progress{};
  // Folders whose arriving bytes count as progress for the inactivity bound too (summed once a
  // second on a watcher thread): what arrives, not a figure capped at an estimate.
  std::vector<std::filesystem::path> activity{};
  // In place of `RunnerLimits::inactivity` for this run.
  std::optional<std::chrono::nanoseconds> inactivity{};
};

class ToolRunner {
 public:
  explicit ToolRunner(std::filesystem::path setup_log,
                      platform::ProcessSpawner& spawner = platform::system_process_spawner(),
                      RunnerLimits limits = {});

  const RunnerLimits& limits() const { return limits_; }
  const std::filesystem::path& setup_log() const { return setup_log_; }

  // Blocking mode, killed after `time_limit`.
  RunResult run_logged_command(std::string_view label, platform::Command command,
                               std::chrono::nanoseconds time_limit);

  // Progress mode for a uv command (built with its environment by the caller), bounded by
  // `uv_run` and, with a growth watch or activity folders, by `inactivity` of those folders.
  // Ticks go to the sink from the calling thread.
  RunResult run_uv_command(std::string_view label, platform::Command command,
                           const TickProgress& progress, ProgressSink& sink);

  // Line mode. The handlers run on the calling thread.
  RunResult run_tool_with_lines(std::string_view label, platform::Command command,
                                const LineHandler& on_line, const TickHandler& on_tick,
                                const LineRunBounds& bounds = {});

 private:
  std::filesystem::path setup_log_;
  platform::ProcessSpawner& spawner_;
  RunnerLimits limits_;
};

}  // namespace talvero::bootwell
