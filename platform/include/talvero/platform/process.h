// Child processes: programs started with an argument vector (never through a shell), waited for
// without or with blocking, and killed with their whole process tree.
//
// The job. As with a Windows job object that kills on close, a child dies when talvero ends,
// also when talvero is killed with SIGKILL. Each child is started from one long-lived spawner
// thread as a keeper process: a small keeper program that talvero carries and executes from
// memory (posix_spawn, so talvero's address space is never copied). The keeper leads a new
// process group, carries PR_SET_PDEATHSIG, starts the program as its own child (which carries
// PR_SET_PDEATHSIG(SIGKILL) towards the keeper), drops every descriptor and waits. When talvero
// dies the keeper kills its whole group, itself included, so descendants of the program that
// stayed in the group die too. The spawner thread keeps one keeper started ahead, with the
// program's process already forked, tied and waiting for its command: a start hands the command
// over, and the program is executed at once. The keeper ends with the program's exit status (a program killed
// by a signal makes the keeper die by the same signal), so waiting for the child is waiting for
// the program; `pid` is the keeper's, which is also the group's id.
//
// Where the keeper program cannot be run (no memory files, no /proc), the keeper is a bare fork
// of talvero that never execs: the same job, but each start copies talvero's page tables, and
// the keeper keeps the old copies of the pages that talvero rewrites while the child runs.
//
// Limits of the job:
//  - a descendant that leaves the process group (setsid, setpgid: daemons, detached helpers)
//    is reached neither by `kill_tree` nor at talvero's death;
//  - once the program has ended, its keeper ends too: descendants it left in the group no
//    longer die with talvero, and `kill_tree` reaches them only until the child has been
//    waited for (like taskkill /T, which finds no tree under an ended process);
//  - if the spawner thread cannot be started, children are started untied (see
//    `activate_process_job`).
//
// Breakaway (`Command::breakaway`): the program is forked directly, in a new session, without
// keeper and PR_SET_PDEATHSIG; it survives talvero. `spawn_detached` starts a breakaway program
// that is not a child of talvero at all (double fork) and is never waited for.
//
// Every child starts with default signal dispositions and an empty signal mask (so SIGPIPE is
// back to its default even though talvero ignores it), and inherits no descriptor of talvero's
// beyond its standard streams: all pipes are O_CLOEXEC and the child marks every descriptor
// above 2 close-on-exec before it execs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::platform {

struct ProcessError {
  std::string message{};  // the system's text, e.g. "No such file or directory"
  int code = 0;           // the errno behind it, 0 when there is none

  std::string text() const { return message; }
};

// What a standard stream of the child is connected to.
enum class Stdio {
  kInherit,  // talvero's own stream
  kPipe,     // a new pipe; talvero's end is on the ChildProcess
  kNull,     // /dev/null
};

struct Command {
  // The program file; a relative path is taken from talvero's working folder. A name without
  // "/" is looked up in talvero's PATH, as execvp does (empty PATH entries are skipped).
  std::string program{};
  // The arguments after argv[0] (which is `program` as given), each passed as it is.
  std::vector<std::string> args{};
  // talvero's environment, without `env_remove`, then with `env_add` set in order (a later
  // entry of the same name wins). Names must not hold "=".
  std::vector<std::pair<std::string, std::string>> env_add{};
  std::vector<std::string> env_remove{};
  // The child's working folder; talvero's when unset.
  std::optional<std::filesystem::path> cwd{};
  Stdio std_in = Stdio::kInherit;
  Stdio std_out = Stdio::kInherit;
  Stdio std_err = Stdio::kInherit;
  // Below-normal priority: nice 10 (or talvero's own nice value, when that is higher already).
  bool below_normal_priority = false;
  // Outside the job: new session, no keeper, survives talvero.
  bool breakaway = false;
};

// How a process ended: by exit with a code, or by a signal.
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};

  bool success() const { return code == 0; }
  // "exit code 3" or "signal 9 (Killed)".
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. `wait`, `try_wait` and `wait_for` are for one thread at a time; `kill_tree`
// may be called from any thread, also while another waits. Destroying the object closes the
// pipe ends it still holds and does not end the process (only `kill_tree` does); a child that
// was never waited for is reaped in the background.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;

  // The process's status without waiting: nullopt while it runs. The first call that sees it
  // ended reaps it; later calls return the same status.
  virtual Result<std::optional<ExitStatus>, ProcessError> try_wait() = 0;
  // Blocks until the process has ended.
  virtual Result<ExitStatus, ProcessError> wait() = 0;
  // Blocks at most `timeout`; nullopt when it still runs then.
  virtual Result<std::optional<ExitStatus>, ProcessError> wait_for(
      std::chrono::nanoseconds timeout) = 0;
  // SIGKILL to the child's process group (its tree) and to the child itself. Does nothing once
  // the child has been waited for (its id may belong to another process by then).
  virtual Status<ProcessError> kill_tree() = 0;
  // Whether the process has ended, without reaping it: until it is waited for, `kill_tree`
  // still reaches what it left in its group. The default reaps (for children without a group).
  virtual Result<bool, ProcessError> has_ended();

  // talvero's ends of the piped streams (-1 when the stream is not piped or was taken), and
  // taking them over. All are O_CLOEXEC and blocking.
  int stdin_fd() const { return std_in_.get(); }
  int stdout_fd() const { return std_out_.get(); }
  int stderr_fd() const { return std_err_.get(); }
  UniqueFd take_stdin() { return std::move(std_in_); }
  UniqueFd take_stdout() { return std::move(std_out_); }
  UniqueFd take_stderr() { return std::move(std_err_); }

 protected:
  UniqueFd std_in_, std_out_, std_err_;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;

  // Starts the command. Fails when the program cannot be found or executed, the working folder
  // cannot be entered, or pipes or processes cannot be made; the error is the system's text.
  virtual Result<std::unique_ptr<ChildProcess>, ProcessError> spawn(const Command& command) = 0;

  // Starts the command as a process that talvero neither waits for nor ties to itself: always
  // breakaway (`command.breakaway` is not looked at), and reparented away from talvero at once,
  // so it leaves no zombie. Pipes make no sense here and are refused. Returns once the program
  // has been executed (or failed to be). For the restart and for programs that open something
  // for the user (xdg-open), whose result must outlive talvero.
  virtual Status<ProcessError> spawn_detached(const Command& command) = 0;
};

// The real spawner of this machine.
ProcessSpawner& system_process_spawner();

// Starts the spawner thread that ties children to talvero (the job). Later calls return the
// first outcome. `spawn` calls it on first need; the setup sequence calls it to learn whether
// the job works. When it fails, every later child is started untied (it does not die with
// talvero) and the error says why.
Status<ProcessError> activate_process_job();

// Everything a finished child wrote, with its exit status.
struct ProcessOutput {
  ExitStatus status;
  std::string std_out;     // empty when stdout was not piped
  std::string std_err;     // empty when stderr was not piped
  bool timed_out = false;  // the time limit passed and the tree was killed
};

struct OutputWaitLimits {
  // The whole wait; when it passes, the tree is killed and reaped and `timed_out` is set.
  std::optional<std::chrono::nanoseconds> time_limit{};
  // Once the child has ended, its group is killed and the pipes are read this long at most, so
  // that a descendant which left the group and keeps them open cannot hold the wait.
  std::chrono::nanoseconds pipe_grace = std::chrono::seconds(2);
};

// Closes the child's stdin pipe (if held), reads its stdout and stderr pipes (if held) side by
// side to their ends, so the child never blocks on a full pipe, then waits for it; within the
// limits.
Result<ProcessOutput, ProcessError> wait_with_output(ChildProcess& child,
                                                     const OutputWaitLimits& limits = {});

// One read of at most `size` bytes from the pipe (interrupted reads are repeated): the byte
// count, 0 at its end.
Result<std::size_t, ProcessError> read_pipe_some(int fd, char* buffer, std::size_t size);

// Reads the pipe to its end (interrupted reads are repeated) and appends what it held to `out`,
// returning the byte count. Content that is not valid UTF-8 is an error and leaves `out` as it
// was; a read error ends reading with that error, the valid text read before it appended.
Result<std::size_t, ProcessError> read_pipe_to_string(int fd, std::string& out);

// The path of the running program file (/proc/self/exe). A file replaced or removed since the
// start reads with the kernel's suffix " (deleted)".
Result<std::filesystem::path, ProcessError> current_exe_path();

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE
// instead of ending talvero. Children get the default back.
void ignore_sigpipe();

}  // namespace talvero::platform
