// talvero-keeper: the keeper of one job child as a small program of its own, so that starting
// a child costs no copy of talvero's address space. The process backend starts it from its
// spawner thread ahead of need (see process.h for the job, job_keeper_protocol.h for the
// request): it becomes the keeper, forks the process that is to run the program and ties it to
// itself at once; that process waits for the request and executes the program it names, so a
// start only has to hand the request over.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "process_after_fork.h"

using namespace talvero::platform::detail;

namespace {

constexpr int kExitCannotStart = 127;
constexpr int kMaxFds = 4;  // the failure pipe and three streams

// The request as received: its bytes stay allocated until the exec.
struct Request {
  KeeperRequestHead head;
  int fds[kMaxFds] = {-1, -1, -1, -1};
  int fd_count = 0;
  char* body = nullptr;  // the strings after the head
  ExecTarget target;
};

void take_fds(msghdr& msg, Request& request) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const auto count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (request.fd_count < kMaxFds) {
        request.fds[request.fd_count++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
}

// The head, with the descriptors that come along with its first bytes.
bool receive_head(Request& request) {
  auto* into = reinterpret_cast<char*>(&request.head);
  size_t got = 0;
  while (got < sizeof request.head) {
    iovec iov{into + got, sizeof request.head - got};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(kKeeperRequestFd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    take_fds(msg, request);
    got += static_cast<size_t>(n);
  }
  return true;
}

bool receive_body(char* into, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(kKeeperRequestFd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// `count` NUL-terminated strings from `*at` on, within `end`, as a null-terminated array.
char** strings(char** at, const char* end, uint32_t count) {
  auto** out = static_cast<char**>(::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    auto* nul = static_cast<char*>(::memchr(*at, '\0', static_cast<size_t>(end - *at)));
    if (nul == nullptr) return nullptr;
    out[i] = *at;
    *at = nul + 1;
  }
  return out;
}

bool parse(Request& request) {
  const KeeperRequestHead& head = request.head;
  if (head.size < sizeof head || head.size > kKeeperRequestLimit || head.argc == 0) return false;
  int passed = 0;
  for (int i = 0; i < 3; ++i) passed += (head.passed >> i) & 1;
  if (request.fd_count != 1 + passed) return false;
  const size_t body_size = head.size - sizeof head;
  request.body = static_cast<char*>(::malloc(body_size + 1));
  if (request.body == nullptr || !receive_body(request.body, body_size)) return false;
  char* at = request.body;
  const char* end = request.body + body_size;
  char** path_and_cwd = strings(&at, end, 2);
  char** argv = path_and_cwd ? strings(&at, end, head.argc) : nullptr;
  char** envp = argv ? strings(&at, end, head.envc) : nullptr;
  if (envp == nullptr || at != end) return false;

  ExecTarget& target = request.target;
  target.path = path_and_cwd[0];
  target.cwd = path_and_cwd[1];
  target.argv = argv;
  target.envp = envp;
  target.below_normal_priority = head.below_normal_priority != 0;
  target.report_fd = request.fds[0];
  int next = 1;
  for (int i = 0; i < 3; ++i) {
    if ((head.passed >> i) & 1) target.child_fd[i] = request.fds[next++];
    if ((head.closed >> i) & 1) ::close(i);
  }
  return true;
}

// The process that runs the program: tied to the keeper before it waits, so that it never
// outlives it.
[[noreturn]] void run_requested_program(pid_t keeper) {
  tie_to_parent(keeper);
  ::signal(SIGTERM, SIG_DFL);  // the keeper's handler is for the keeper
  Request request;
  if (!receive_head(request)) ::_exit(0);  // talvero let this spare go
  const bool parsed = parse(request);
  const char taken = kKeeperRequestTaken;
  ssize_t ignored = ::send(kKeeperRequestFd, &taken, 1, MSG_NOSIGNAL);
  (void)ignored;
  if (!parsed) {
    if (request.fd_count > 0) {
      ChildFailure failure{kStageExec, EINVAL};
      ignored = ::write(request.fds[0], &failure, sizeof failure);
    }
    ::_exit(kExitCannotStart);
  }
  exec_target(request.target, true, keeper);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != kKeeperArgCount) return kExitCannotStart;
  // Nothing of talvero's but the request socket, which must not reach the program.
  close_descriptors_from(kKeeperRequestFd + 1, 0);
  ::fcntl(kKeeperRequestFd, F_SETFD, FD_CLOEXEC);
  const pid_t self =
      become_keeper(static_cast<pid_t>(::strtol(argv[kKeeperArgTalvero], nullptr, 10)));
  const pid_t program = ::fork();
  if (program == 0) run_requested_program(self);
  if (program < 0) return kExitCannotStart;
  wait_as_keeper(self, program);
}
