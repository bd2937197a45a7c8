// FakeProcessSpawner: a scripted ProcessSpawner for unit tests of code that starts children.
//
// It starts no process. Each spawn takes the next scripted FakeRun (a run that exits 0 without
// output when the script is empty) and records the command. A fake child has real pipes: a
// piped stdout or stderr holds the scripted bytes and then reads EOF; a piped stdin is drained,
// and what was written to it can be read back once it is closed. Nothing waits in real time:
// `wait_for` on a running fake child returns "still running" at once, `wait` on one blocks
// until `kill_tree` is called from another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvero/platform/process.h"

namespace talvero::platform {

struct FakeRun {
  std::optional<ProcessError> spawn_error{};  // the spawn fails with it
  ExitStatus status{0, std::nullopt};         // how the child ends
  std::string std_out{};                      // at most 1 MiB each
  std::string std_err{};
  // `try_wait` reports "still running" this many times before the status.
  int polls_before_exit = 0;
  // Never ends on its own; `kill_tree` ends it by signal 9.
  bool runs_until_killed = false;
};

struct FakeSpawnRecord {
  Command command{};
  bool detached = false;
  bool killed = false;  // kill_tree reached it while it ran
};

class FakeProcessSpawner : public ProcessSpawner {
 public:
  FakeProcessSpawner();
  ~FakeProcessSpawner() override;

  void push_run(FakeRun run);

  // Every command handed to spawn or spawn_detached, in order, failed ones included.
  std::vector<FakeSpawnRecord> records() const;
  // The bytes written to the stdin of the index-th record; waits until that stdin is closed.
  std::string stdin_written(std::size_t index) const;

  Result<std::unique_ptr<ChildProcess>, ProcessError> spawn(const Command& command) override;
  Status<ProcessError> spawn_detached(const Command& command) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace talvero::platform
