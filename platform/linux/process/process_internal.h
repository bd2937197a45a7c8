// Pieces of the POSIX process backend shared by its files: the prepared command that a forked
// child executes, the code that runs between fork and exec, the job's spawner thread and the
// Linux child object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_keeper_protocol.h"
#include "talvero/platform/process.h"

namespace talvero::platform::detail {

// Everything a forked child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made, so nothing may be allocated there.
struct ExecPlan {
  std::string path;  // the program file, found in PATH when needed
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;  // null-terminated, pointing into arg_storage
  std::vector<std::string> env_storage;
  std::vector<char*> envp;  // null-terminated, pointing into env_storage
  std::string cwd;          // empty: talvero's
  std::string cwd_text;     // for the error text
  bool below_normal_priority = false;
  int child_fd[3] = {-1, -1, -1};  // the child's standard streams; -1 inherits talvero's
  int report_fd = -1;              // write end of the failure pipe (O_CLOEXEC)
};

Result<ExecPlan, ProcessError> prepare_exec_plan(const Command& command);

ProcessError error_from_errno(int code);
ProcessError failure_text(const ChildFailure& failure, const ExecPlan& plan);

// The three ways into a new process, each called right after fork in the child. `tied`
// children get PR_SET_PDEATHSIG(SIGKILL) and die at once if `parent` is already gone.
[[noreturn]] void exec_in_child(const ExecPlan& plan, bool tied, pid_t parent);
// The keeper of a job child: leads a new process group and kills it when talvero dies.
[[noreturn]] void run_keeper(const ExecPlan& plan, pid_t talvero);

// The job: forks a keeper from the spawner thread; pid -1 and the errno when that fails.
struct KeeperFork {
  pid_t pid = -1;
  int error = 0;
  // A spare keeper's request socket, which tells whether the request was taken (see
  // request_was_taken); empty for a keeper forked with its program.
  UniqueFd request;
};
KeeperFork fork_keeper_on_spawner(const ExecPlan& plan);

// A keeper program started ahead of need, whose program's process waits for its command.
struct SpareKeeper {
  pid_t pid = -1;  // the keeper's, also its group's
  UniqueFd request;
};

// The keeper program in a sealed memory file (process_keeper.cpp).
class KeeperImage {
 public:
  // None when the file cannot be made here.
  static std::optional<KeeperImage> load();
  // Whether a failed start says that this system cannot run the file at all.
  static bool cannot_run(int error);
  // Starts a spare keeper as a child of the calling thread; the errno when that fails.
  Result<SpareKeeper, int> start_spare(pid_t talvero) const;

 private:
  UniqueFd fd_;
  std::string path_;
};
// Sends the plan to the spare, whose program's process then executes it; 0 or the errno (the
// spare is of no use then, and its socket is closed).
int hand_to_spare(SpareKeeper& spare, const ExecPlan& plan);
// Asked once the failure pipe has ended without a failure: whether the spare's program's process
// took the request before it ended or executed its program. False: it was killed first, and the
// request is lost.
bool request_was_taken(int request_fd);
// Kills and reaps a spare that will not be used.
void discard_spare(SpareKeeper& spare);
// Hands a child that nobody will wait for to the spawner thread, which reaps it once it ends.
void reap_in_background(pid_t pid);

std::unique_ptr<ChildProcess> make_linux_child(pid_t pid, UniqueFd std_in, UniqueFd std_out,
                                               UniqueFd std_err);

// Reads the stream to its end; interrupted reads are repeated.
Result<std::string, ProcessError> read_fd_to_end(int fd);

}  // namespace talvero::platform::detail
