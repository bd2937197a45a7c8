// Starting a job child's keeper as the small keeper program rather than as a fork of talvero:
// a fork copies the page tables of talvero's whole address space (over a gigabyte once the audio
// libraries are in), which takes tens of milliseconds; posix_spawn shares the memory until the
// exec of the keeper program, which then forks only itself.
//
// The program is carried inside talvero (job_keeper_image.S) and written once to a memory file
// that is sealed against change and kept open read-only; the spawner thread executes it through
// /proc/self/fd. Where that cannot be made, the job forks its keepers as before.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "process_internal.h"
#include "talvero/platform/fd_write.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

extern "C" const unsigned char talvero_job_keeper_image[];
extern "C" const unsigned char talvero_job_keeper_image_end[];

namespace talvero::platform::detail {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The streams on 0-2 and the failure pipe on its number, by way of numbers above all of them
  // (and above `image_fd`, which is still to be executed) so that no move overwrites a source.
  int place_fds(const ExecPlan& plan, int image_fd) {
    int top = std::max({kKeeperReportFd, plan.report_fd, image_fd});
    for (int fd : plan.child_fd) top = std::max(top, fd);
    const int base = top + 1;
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
      if (plan.child_fd[i] >= 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions_, plan.child_fd[i], base + i);
      }
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, plan.report_fd, base + 3);
    for (int i = 0; i < 3 && rc == 0; ++i) {
      if (plan.child_fd[i] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, base + i, i);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, base + 3, kKeeperReportFd);
    return rc;
  }

  // A new process group led by the keeper, default signal dispositions, an empty mask.
  int set_attributes() {
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    int rc = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

bool KeeperImage::cannot_run(int error) {
  return error == EACCES || error == EPERM || error == ENOEXEC || error == ENOENT ||
         error == ETXTBSY || error == ELIBBAD;
}

std::optional<KeeperImage> KeeperImage::load() {
  const auto size =
      static_cast<std::size_t>(talvero_job_keeper_image_end - talvero_job_keeper_image);
  int fd = ::memfd_create("talvero-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("talvero-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::nullopt;
  UniqueFd writable(fd);
  if (!write_all(fd, talvero_job_keeper_image, size) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) < 0) {
    return std::nullopt;
  }
  // Executed from a read-only descriptor: no writer of the file is left open.
  const std::string writable_path = "/proc/self/fd/" + std::to_string(fd);
  int readable = ::open(writable_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (readable < 0) return std::nullopt;
  KeeperImage image;
  image.fd_.reset(readable);
  image.path_ = "/proc/self/fd/" + std::to_string(readable);
  return image;
}

KeeperFork KeeperImage::spawn(const ExecPlan& plan, pid_t talvero) const {
  std::vector<std::string> head = {"talvero-keeper", std::to_string(talvero),
                                   plan.below_normal_priority ? "1" : "0", plan.cwd, plan.path};
  std::vector<char*> argv;
  for (std::string& arg : head) argv.push_back(arg.data());
  argv.insert(argv.end(), plan.argv.begin(), plan.argv.end());  // ends with its null

  SpawnSetup setup;
  int rc = setup.place_fds(plan, fd_.get());
  if (rc == 0) rc = setup.set_attributes();
  pid_t pid = -1;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, path_.c_str(), setup.actions(), setup.attr(), argv.data(),
                       const_cast<char* const*>(plan.envp.data()));
  }
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

}  // namespace talvero::platform::detail
