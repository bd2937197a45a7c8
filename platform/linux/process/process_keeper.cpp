// Starting a job child's keeper as the small keeper program rather than as a fork of talvero:
// a fork copies the page tables of talvero's whole address space (over a gigabyte once the audio
// libraries are in), which takes tens of milliseconds; posix_spawn shares the memory until the
// exec of the keeper program, which then forks only itself.
//
// The keeper is started ahead of need, with its program's process already forked and waiting
// (job_keeper_protocol.h), so that a start only sends the command over a socket and the program
// is executed at once: the keeper's own start, its fork and the waits for both are off the road.
//
// The program is carried inside talvero (job_keeper_image.S) and written once to a memory file
// that is sealed against change and kept open read-only; the spawner thread executes it through
// /proc/self/fd. Where that cannot be made, the job forks its keepers as before.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

  // /dev/null on 0-2 and the request socket on its number, by way of numbers above all of them
  // (and above `image_fd`, which is still to be executed) so that no move overwrites a source.
  int place_fds(int null_fd, int socket_fd, int image_fd) {
    const int base = std::max({kKeeperRequestFd, null_fd, socket_fd, image_fd}) + 1;
    int rc = ::posix_spawn_file_actions_adddup2(&actions_, null_fd, base);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, socket_fd, base + 1);
    for (int i = 0; i < 3 && rc == 0; ++i) {
      rc = ::posix_spawn_file_actions_adddup2(&actions_, base, i);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, base + 1, kKeeperRequestFd);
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

void append_string(std::string& out, const std::string& s) {
  out += s;
  out += '\0';
}

// Whether the descriptor would reach a program that talvero executed now.
bool inheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// The request for the plan and the descriptors that go with it. A stream the plan inherits is
// passed as talvero's own descriptor of now (the keeper was started with /dev/null), or closed
// as it would be for a program that talvero executed itself.
std::string request_for(const ExecPlan& plan, std::vector<int>& fds) {
  KeeperRequestHead head;
  head.argc = static_cast<std::uint32_t>(plan.arg_storage.size());
  head.envc = static_cast<std::uint32_t>(plan.env_storage.size());
  head.below_normal_priority = plan.below_normal_priority ? 1 : 0;
  fds.push_back(plan.report_fd);
  for (int i = 0; i < 3; ++i) {
    if (plan.child_fd[i] >= 0 || inheritable(i)) {
      head.passed |= static_cast<std::uint8_t>(1u << i);
      fds.push_back(plan.child_fd[i] >= 0 ? plan.child_fd[i] : i);
    } else {
      head.closed |= static_cast<std::uint8_t>(1u << i);
    }
  }
  std::string body;
  append_string(body, plan.path);
  append_string(body, plan.cwd);
  for (const std::string& arg : plan.arg_storage) append_string(body, arg);
  for (const std::string& entry : plan.env_storage) append_string(body, entry);
  head.size = static_cast<std::uint32_t>(sizeof head + body.size());
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  return out + body;
}

// The whole request, the descriptors with its first bytes; 0 or the errno.
int send_request(int socket_fd, const std::string& request, const std::vector<int>& fds) {
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  iovec iov{const_cast<char*>(request.data()), request.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  ssize_t sent;
  while ((sent = ::sendmsg(socket_fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) return errno;
  for (auto done = static_cast<std::size_t>(sent); done < request.size();) {
    sent = ::send(socket_fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno;
    done += static_cast<std::size_t>(sent);
  }
  return 0;
}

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

Result<SpareKeeper, int> KeeperImage::start_spare(pid_t talvero) const {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return err(errno);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return err(errno);

  std::string talvero_text = std::to_string(talvero);
  std::string name = "talvero-keeper";
  char* argv[] = {name.data(), talvero_text.data(), nullptr};
  char* envp[] = {nullptr};
  SpawnSetup setup;
  int rc = setup.place_fds(null.get(), theirs.get(), fd_.get());
  if (rc == 0) rc = setup.set_attributes();
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path_.c_str(), setup.actions(), setup.attr(), argv, envp);
  if (rc != 0) return err(rc);
  return SpareKeeper{pid, std::move(ours)};
}

int hand_to_spare(SpareKeeper& spare, const ExecPlan& plan) {
  // A keeper that has ended (killed from outside) would take the request into nothing.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(spare.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid != 0) {
    return ECHILD;
  }
  std::vector<int> fds;
  const std::string request = request_for(plan, fds);
  const int error = send_request(spare.request.get(), request, fds);
  if (error != 0) spare.request.reset();
  return error;
}

bool request_was_taken(int request_fd) {
  // The byte was written before the exec or the failure record, so it is here if ever.
  char answer = 0;
  ssize_t got;
  while ((got = ::recv(request_fd, &answer, 1, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return got == 1 && answer == kKeeperRequestTaken;
}

void discard_spare(SpareKeeper& spare) {
  spare.request.reset();
  ::kill(-spare.pid, SIGKILL);
  ::kill(spare.pid, SIGKILL);
  int status;
  while (::waitpid(spare.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace talvero::platform::detail
