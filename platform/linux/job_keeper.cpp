// talvero-keeper: the keeper of one job child as a small program of its own, so that starting
// a child costs an exec of this file instead of a copy of talvero's address space. The process
// backend starts it from its spawner thread (see process.h for the job) with the streams and
// the failure pipe in place (job_keeper_protocol.h); it then does what a forked keeper does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "process_after_fork.h"

extern char** environ;

using namespace talvero::platform::detail;

int main(int argc, char** argv) {
  constexpr int kExitCannotStart = 127;
  if (argc <= kKeeperArgProgram) return kExitCannotStart;
  // The pipe must close when the program is executed; nothing else of talvero's is kept.
  ::fcntl(kKeeperReportFd, F_SETFD, FD_CLOEXEC);
  close_descriptors_from(kKeeperReportFd + 1, 0);
  ExecTarget target;
  target.path = argv[kKeeperArgPath];
  target.argv = argv + kKeeperArgProgram;
  target.envp = environ;
  target.cwd = argv[kKeeperArgCwd];
  target.below_normal_priority = argv[kKeeperArgPriority][0] == '1';
  target.report_fd = kKeeperReportFd;
  keep_program(target, static_cast<pid_t>(std::strtol(argv[kKeeperArgTalvero], nullptr, 10)));
}
