#include "process_after_fork.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace talvero::platform::detail {
namespace {

constexpr int kNiceBelowNormal = 10;
constexpr int kExitCannotStart = 127;

[[noreturn]] void fail_in_child(int report_fd, ChildStage stage, int error) {
  ChildFailure failure{stage, error};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(kExitCannotStart);
}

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
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) current = 0;
  ::setpriority(PRIO_PROCESS, 0, current > kNiceBelowNormal ? current : kNiceBelowNormal);
}

void keeper_on_death(int) {
  ::kill(0, SIGKILL);  // the whole group, this keeper included
  ::_exit(128 + SIGKILL);
}

}  // namespace

void close_descriptors_from(unsigned first, unsigned flags) {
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

void tie_to_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(128 + SIGKILL);  // the parent died before the prctl
}

void exec_target(const ExecTarget& target, bool tied, pid_t parent) {
  if (tied) tie_to_parent(parent);
  reset_signals();
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = target.child_fd[i];
    // A source among 0..2 would be overwritten by an earlier dup2; move it out of the way.
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail_in_child(target.report_fd, kStageStdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail_in_child(target.report_fd, kStageStdio, errno);
  }
  if (target.cwd && target.cwd[0] != '\0' && ::chdir(target.cwd) < 0) {
    fail_in_child(target.report_fd, kStageChdir, errno);
  }
  if (target.below_normal_priority) lower_priority();
  // Descriptors some library opened without O_CLOEXEC must not leak into the program either.
  close_descriptors_from(3, CLOSE_RANGE_CLOEXEC);
  ::execve(target.path, target.argv, target.envp);
  fail_in_child(target.report_fd, kStageExec, errno);
}

pid_t become_keeper(pid_t talvero) {
  ::setpgid(0, 0);
  reset_signals();
  struct sigaction on_death {};
  on_death.sa_handler = keeper_on_death;
  ::sigaction(SIGTERM, &on_death, nullptr);
  ::prctl(PR_SET_DUMPABLE, 0);  // a crash of the program must not dump a copy of talvero
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != talvero) keeper_on_death(SIGTERM);
  return ::getpid();
}

void wait_as_keeper(pid_t self, pid_t program) {
  // Keep nothing open: pipes must reach EOF when the program ends, and locks and sockets of
  // talvero must not outlive it here.
  close_descriptors_from(0, 0);

  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(kExitCannotStart);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::kill(self, sig);
  ::_exit(128 + sig);
}

void keep_program(const ExecTarget& target, pid_t talvero) {
  const pid_t self = become_keeper(talvero);
  pid_t program = ::fork();
  if (program == 0) exec_target(target, true, self);
  if (program < 0) fail_in_child(target.report_fd, kStageFork, errno);
  wait_as_keeper(self, program);
}

}  // namespace talvero::platform::detail
