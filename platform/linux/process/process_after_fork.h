// The code that runs in a new process between fork and exec, shared by the process backend
// and the keeper program. Only async-signal-safe calls: the forking process may have other
// threads whose locks the child inherits held, so nothing here allocates.
#pragma once

#include <sys/types.h>

#include "job_keeper_protocol.h"

namespace talvero::platform::detail {

// A program to execute, as plain pointers.
struct ExecTarget {
  const char* path = nullptr;
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  const char* cwd = nullptr;    // null or empty: the current one
  bool below_normal_priority = false;
  int child_fd[3] = {-1, -1, -1};  // the standard streams; -1 keeps the current one
  int report_fd = -1;              // write end of the failure pipe (close-on-exec)
};

// Called right after fork in the child. `tied` children get PR_SET_PDEATHSIG(SIGKILL) and die
// at once if `parent` is already gone.
[[noreturn]] void exec_target(const ExecTarget& target, bool tied, pid_t parent);

// PR_SET_PDEATHSIG(SIGKILL) towards `parent`; ends the process at once if it is gone already.
void tie_to_parent(pid_t parent);

// The keeper of a job child: leads a new process group, starts the program as its own tied
// child, keeps no descriptor, and kills its whole group when talvero dies (it carries
// PR_SET_PDEATHSIG). It ends as the program ended.
[[noreturn]] void keep_program(const ExecTarget& target, pid_t talvero);
// The same in two halves, for a keeper whose program is named later: the set-up, which returns
// the keeper's pid, and the wait for the program's process (forked in between).
pid_t become_keeper(pid_t talvero);
[[noreturn]] void wait_as_keeper(pid_t self, pid_t program);

// Marks (flags CLOSE_RANGE_CLOEXEC) or closes (flags 0) every descriptor from `first` on.
void close_descriptors_from(unsigned first, unsigned flags);

}  // namespace talvero::platform::detail
