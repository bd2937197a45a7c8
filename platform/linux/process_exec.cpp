// Preparing a command for exec, and the code that runs in a new process between fork and exec.
//
// After fork only async-signal-safe calls are made (the parent has other threads whose locks
// the child inherits held): no allocation, no stdio, no locks.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "process_internal.h"

extern char** environ;

namespace talvero::platform::detail {
namespace {

// A floor for the nice value, not an amount added to it; see lower_priority.
constexpr int kNiceBelowNormal = 10;
// A program may also end with 127 by itself, so the status alone does not prove a failed start;
// the ChildFailure written to the report descriptor does.
constexpr int kExitCannotStart = 127;

// C strings end at the first NUL, so "ab\0cd" would reach the kernel as "ab"; such input is
// refused rather than cut short.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The regular-file test matters because folders usually carry the execute bit too and would pass
// access alone.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search, done before the fork. Empty PATH entries (the current folder) are skipped.
Result<std::string, ProcessError> find_program(const std::string& program) {
  if (program.empty()) return err(ProcessError{"empty program name", EINVAL});
  // A name with a slash bypasses PATH and is not checked for existence here; a bad one shows up
  // when execve fails in the child.
  if (program.find('/') != std::string::npos) {
    // Resolved now: the child changes its working folder before it execs.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.string();
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // With "/a::/b" the rounds see "/a", then an empty entry, then "/b"; the last has no colon, so
    // dirs becomes empty and the loop ends.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return err(error_from_errno(ENOENT));
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Builds the child's variables from talvero's own: inherited entries named in env_remove or
// env_add are left out, then env_add is appended. A name in both lists therefore ends up set. One
// bad name or value refuses the whole command.
Result<std::vector<std::string>, ProcessError> child_environment(const Command& command) {
  for (const auto& [name, value] : command.env_add) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
        holds_nul(value)) {
      return err(ProcessError{"invalid environment variable name or value", EINVAL});
    }
  }
  auto dropped = [&](std::string_view name) {
    for (const auto& removed : command.env_remove) {
      if (removed == name) return true;
    }
    for (const auto& added : command.env_add) {
      if (added.first == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!dropped(env_name(entry))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_add) {
    std::string entry = name + "=" + value;
    // Only a name repeated within env_add can match here, as inherited ones were dropped above;
    // the later value wins, so A=1 then A=2 leaves just A=2.
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return env_name(e) == name; });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// Makes the null-terminated array execve expects. The pointers lead into the strings of `storage`,
// so it must be complete before this call and must outlive the result. Moving the vector keeps
// them valid; copying it or adding to it does not.
std::vector<char*> pointers_into(std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// --- after fork: async-signal-safe only ---

[[noreturn]] void fail_in_child(int report_fd, ChildStage stage, int error) {
  // The caller passes errno as an argument, so it is captured before the write here can change it.
  ChildFailure failure{stage, error};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(kExitCannotStart);
}

// Ignored signals and the signal mask survive execve, so without this the program would inherit
// talvero's choices. SIGKILL and SIGSTOP are skipped because their disposition cannot be changed.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void lower_priority() {
  // -1 is also a valid nice value, so errno, cleared first, is what tells an error apart. The max
  // then only ever lowers priority: nice 0 becomes 10, while 15 stays 15.
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) current = 0;
  ::setpriority(PRIO_PROCESS, 0, std::max(current, kNiceBelowNormal));
}

void close_descriptors_from(unsigned first, unsigned flags) {
  // Kernels without close_range fail this call; the loop below then does the same work one
  // descriptor at a time, up to the soft limit, ignoring errors for numbers that are not open.
  if (::syscall(SYS_close_range, first, ~0U, flags) == 0) return;
  struct rlimit limit {};
  rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? limit.rlim_cur
                    : 65536;
  for (rlim_t fd = first; fd < last; ++fd) {
    if (flags & CLOSE_RANGE_CLOEXEC) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    } else {
      ::close(static_cast<int>(fd));
    }
  }
}

// Relies on the setpgid at the start of run_keeper: kill(0) reaches the caller's whole group,
// which would otherwise be the one inherited from talvero.
void keeper_on_death(int) {
  ::kill(0, SIGKILL);  // the whole group, this keeper included
  ::_exit(128 + SIGKILL);
}

}  // namespace

ProcessError error_from_errno(int code) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the return
  // value is used, not buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return ProcessError{text, code};
}

ProcessError failure_text(const ChildFailure& failure, const ExecPlan& plan) {
  ProcessError e = error_from_errno(failure.error);
  // An exec failure takes the default branch and keeps the plain errno text; the other stages get
  // a prefix, such as "fork: " before it.
  switch (failure.stage) {
    case kStageChdir:
      e.message = "working folder " + plan.cwd_text + ": " + e.message;
      break;
    case kStageStdio:
      e.message = "standard streams: " + e.message;
      break;
    case kStageFork:
      e.message = "fork: " + e.message;
      break;
    default:
      break;
  }
  return e;
}

// Does all the checking and allocating before the fork, so that the child merely reads the
// finished plan.
Result<ExecPlan, ProcessError> prepare_exec_plan(const Command& command) {
  if (holds_nul(command.program)) return err(ProcessError{"program name holds a NUL byte", EINVAL});
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return err(ProcessError{"argument holds a NUL byte", EINVAL});
  }
  auto path = find_program(command.program);
  if (!path) return err(std::move(path).error());
  auto env = child_environment(command);
  if (!env) return err(std::move(env).error());

  ExecPlan plan;
  plan.path = std::move(path).value();
  // argv[0] is the name as the caller gave it, while plan.path holds the file that was found.
  plan.arg_storage.push_back(command.program);
  plan.arg_storage.insert(plan.arg_storage.end(), command.args.begin(), command.args.end());
  plan.argv = pointers_into(plan.arg_storage);
  plan.env_storage = std::move(env).value();
  plan.envp = pointers_into(plan.env_storage);
  // An empty plan.cwd later means "do not change folder", so a folder that was given but is empty
  // must be refused here.
  if (command.cwd) {
    plan.cwd = command.cwd->string();
    plan.cwd_text = plan.cwd;
    if (plan.cwd.empty() || holds_nul(plan.cwd)) {
      return err(ProcessError{"invalid working folder", EINVAL});
    }
  }
  plan.below_normal_priority = command.below_normal_priority;
  return plan;
}

void exec_in_child(const ExecPlan& plan, bool tied, pid_t parent) {
  // The kernel sends this signal when the thread that forked ends, not just the whole process, so
  // a tied child must be started from a thread that lives on.
  if (tied) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(128 + SIGKILL);  // the parent died before the prctl
  }
  reset_signals();
  int src[3];
  // With child_fd {1, 0, -1}, a direct dup2(1, 0) would destroy the source meant for 1. Copies at
  // 3 or above avoid that, and the dup2 back also clears close-on-exec when a source already has
  // its target number. A negative entry leaves that stream as inherited.
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.child_fd[i];
    // A source among 0..2 would be overwritten by an earlier dup2; move it out of the way.
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail_in_child(plan.report_fd, kStageStdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail_in_child(plan.report_fd, kStageStdio, errno);
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) < 0) {
    fail_in_child(plan.report_fd, kStageChdir, errno);
  }
  if (plan.below_normal_priority) lower_priority();
  // Descriptors some library opened without O_CLOEXEC must not leak into the program either.
  close_descriptors_from(3, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve failed. On success the report descriptor, marked close-on-exec just
  // above, closes without a ChildFailure written.
  fail_in_child(plan.report_fd, kStageExec, errno);
}

void run_keeper(const ExecPlan& plan, pid_t talvero) {
  ::setpgid(0, 0);
  // Must come before the SIGTERM handler is installed, since it would reset that too. The handler
  // in turn must be in place before the death signal is requested, or the keeper could die without
  // killing its group.
  reset_signals();
  struct sigaction on_death {};
  on_death.sa_handler = keeper_on_death;
  ::sigaction(SIGTERM, &on_death, nullptr);
  ::prctl(PR_SET_DUMPABLE, 0);  // a crash of the program must not dump a copy of talvero
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != talvero) keeper_on_death(SIGTERM);

  // Taken before the fork, as exec_in_child compares it with getppid to notice a keeper that has
  // already died.
  pid_t self = ::getpid();
  pid_t program = ::fork();
  if (program == 0) exec_in_child(plan, true, self);
  if (program < 0) fail_in_child(plan.report_fd, kStageFork, errno);
  // Keep nothing open: pipes must reach EOF when the program ends, and locks and sockets of
  // talvero must not outlive it here.
  close_descriptors_from(0, 0);

  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(kExitCannotStart);
  }
  // The keeper ends the way the program did, so whoever waits for the keeper sees the program's
  // own exit code or signal.
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  // If the program died of SIGTERM, the keeper's own handler would otherwise run and turn the
  // result into a SIGKILL. The exit with 128 + sig is for a signal that does not end the keeper.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::kill(self, sig);
  ::_exit(128 + sig);
}

}  // namespace talvero::platform::detail
