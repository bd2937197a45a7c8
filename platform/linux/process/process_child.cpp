// The Linux child object: waiting through a pidfd, killing the process group, and collecting
// a child's output.
//
// A process is reaped only under the mutex that `kill_tree` takes, and a blocking wait first
// waits without reaping (WNOWAIT): so the group id is never signalled after the kernel may have
// given it to another process.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "process_internal.h"
#include "talvero/common/text.h"

namespace talvero::platform {

// The exit code is looked at first, and a status with neither value reads "unknown status".
// sigdescr_np returns null for a number it has no text for, and the number then stands alone;
// signal 9 gives "signal 9 (Killed)".
std::string ExitStatus::text() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) {
    const char* name = ::sigdescr_np(*signal);
    return "signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "unknown status";
}

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// The waits here never ask for stopped or continued children, so a status that is not an exit is a
// death by signal. A raw status of 0x0300 gives code 3, a raw 9 gives signal 9.
ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
  return ExitStatus{std::nullopt, WTERMSIG(status)};
}

// status_ is set under mu_ in the same step that reaps the child. Once it is set, pid_ may belong
// to another process, so kill_tree and reap_locked look at it before they use the number.
class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, UniqueFd std_in, UniqueFd std_out, UniqueFd std_err)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    std_in_ = std::move(std_in);
    std_out_ = std::move(std_out);
    std_err_ = std::move(std_err);
  }

  // Destroying the object does not kill the child. One that still runs, or whose state cannot be
  // read, goes to the background reaper, so that it does not stay a zombie.
  ~LinuxChildProcess() override {
    std::lock_guard lock(mu_);
    if (status_) return;
    auto now = reap_locked(WNOHANG);
    if (!now.ok() || !*now) reap_in_background(pid_);
  }

  int pid() const override { return pid_; }

  Result<std::optional<ExitStatus>, ProcessError> try_wait() override {
    std::lock_guard lock(mu_);
    return reap_locked(WNOHANG);
  }

  Result<ExitStatus, ProcessError> wait() override {
    if (auto known = known_status()) return *known;
    siginfo_t info{};
    // Blocks without holding mu_, so another thread can still get into kill_tree and end the child
    // this call waits for. WNOWAIT leaves the zombie in place, which keeps its pid taken until the
    // locked reap below.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) return err(error_from_errno(errno));
    }
    std::lock_guard lock(mu_);
    // The child has ended by now, so flags 0 does not block for long under the lock. Without
    // WNOHANG a success always carries a status, hence the double dereference.
    auto reaped = reap_locked(0);
    if (!reaped) return err(std::move(reaped).error());
    return **reaped;
  }

  // Looks at the child before the clock, so a zero timeout still reports one that has already
  // ended. An empty optional means the time ran out.
  Result<std::optional<ExitStatus>, ProcessError> wait_for(
      std::chrono::nanoseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto status = try_wait();
      if (!status || *status) return status;
      // Rounded up: 0.3 ms left becomes a 1 ms poll. Rounded down it would be 0, and the call
      // would give up before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::optional<ExitStatus>{};
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
          return err(error_from_errno(errno));
        }
      } else {
        // Without a pidfd nothing wakes this thread when the child ends, so it looks again at
        // least every 5 ms or so.
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
      }
    }
  }

  // Leaves the child unreaped, unlike the base version. wait_with_output relies on that: it calls
  // kill_tree after this has returned true, and kill_tree would do nothing for a reaped child.
  Result<bool, ProcessError> has_ended() override {
    std::lock_guard lock(mu_);
    if (status_) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) return err(error_from_errno(errno));
    }
    // With WNOHANG, waitid also succeeds when the child is still running; si_pid then stays 0.
    return info.si_pid != 0;
  }

  Status<ProcessError> kill_tree() override {
    std::lock_guard lock(mu_);
    if (status_) return Unit{};
    // The negative pid signals the whole group led by the child. The second kill reaches the child
    // itself even if no group of that number exists.
    int group = ::kill(-pid_, SIGKILL) == 0 ? 0 : errno;
    int self = ::kill(pid_, SIGKILL) == 0 ? 0 : errno;
    // ESRCH: the group is empty or the process is a zombie already; it has ended either way.
    if (group != 0 && group != ESRCH) return err(error_from_errno(group));
    if (self != 0 && self != ESRCH) return err(error_from_errno(self));
    return Unit{};
  }

 private:
  // Takes mu_ itself, so it must not be called with the lock held.
  std::optional<ExitStatus> known_status() {
    std::lock_guard lock(mu_);
    return status_;
  }

  // The caller holds mu_. With WNOHANG an empty optional means the child still runs; after the
  // first success the stored status is returned and waitpid is not called again.
  Result<std::optional<ExitStatus>, ProcessError> reap_locked(int flags) {
    if (status_) return status_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r < 0) return err(error_from_errno(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode_wait_status(status);
    pidfd_.reset();
    return status_;
  }

  const pid_t pid_;
  UniqueFd pidfd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

// Does a single read of at most 8192 bytes. An interrupted read or an empty non-blocking pipe
// counts as success with nothing added, so callers loop until `at_end` is set.
Status<ProcessError> read_available(int fd, std::string& into, bool& at_end) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Unit{};
    return err(error_from_errno(errno));
  }
  if (n == 0) at_end = true;
  into.append(buf, static_cast<size_t>(n));
  return Unit{};
}

}  // namespace

std::unique_ptr<ChildProcess> make_linux_child(pid_t pid, UniqueFd std_in, UniqueFd std_out,
                                               UniqueFd std_err) {
  return std::make_unique<LinuxChildProcess>(pid, std::move(std_in), std::move(std_out),
                                             std::move(std_err));
}

Result<std::string, ProcessError> read_fd_to_end(int fd) {
  std::string out;
  bool at_end = false;
  while (!at_end) {
    auto r = read_available(fd, out, at_end);
    if (!r) return err(std::move(r).error());
  }
  return out;
}

}  // namespace detail

// The fallback for child classes without their own version. It goes through try_wait, so it may
// reap the child.
Result<bool, ProcessError> ChildProcess::has_ended() {
  auto status = try_wait();
  if (!status) return err(std::move(status).error());
  return status->has_value();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait on pipes looks whether the child has ended meanwhile.
constexpr auto kExitLookInterval = std::chrono::milliseconds(50);

// Picks the nearest of the look interval and the two optional times, rounded up and never
// negative: a deadline 20.2 ms away gives 21, one already past gives 0.
int poll_timeout_ms(SteadyClock::time_point now, std::optional<SteadyClock::time_point> a,
                    std::optional<SteadyClock::time_point> b) {
  auto until = now + kExitLookInterval;
  if (a) until = std::min(until, *a);
  if (b) until = std::min(until, *b);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

}  // namespace

// Closes the child's stdin first, so a child that reads it sees the end. Both pipes are then
// drained together, since a child blocked on one full pipe would never finish the other. The exit
// status is collected only after the pipes are done or the grace is over.
Result<ProcessOutput, ProcessError> wait_with_output(ChildProcess& child,
                                                     const OutputWaitLimits& limits) {
  child.take_stdin().reset();
  UniqueFd out = child.take_stdout();
  UniqueFd err_fd = child.take_stderr();
  ProcessOutput output;
  struct Stream {
    UniqueFd& fd;
    std::string& text;
  } streams[2] = {{out, output.std_out}, {err_fd, output.std_err}};
  std::optional<SteadyClock::time_point> deadline;
  if (limits.time_limit) deadline = SteadyClock::now() + *limits.time_limit;
  std::optional<SteadyClock::time_point> grace_end;
  auto expire = [&] {
    output.timed_out = true;
    (void)child.kill_tree();
  };
  for (;;) {
    pollfd polls[2];
    int count = 0;
    for (auto& s : streams) {
      if (s.fd) polls[count++] = pollfd{s.fd.get(), POLLIN, 0};
    }
    if (count == 0) break;
    auto now = SteadyClock::now();
    // A process that left the child's group survives the kill and can hold a pipe open; the grace
    // keeps it from blocking this loop for good.
    if (grace_end && now >= *grace_end) break;
    if (!output.timed_out && deadline && now >= *deadline) expire();
    // After a timeout the deadline lies in the past and would make each poll return at once, so it
    // is dropped.
    int timeout = poll_timeout_ms(now, output.timed_out ? std::nullopt : deadline, grace_end);
    if (::poll(polls, static_cast<nfds_t>(count), timeout) < 0) {
      if (errno == EINTR) continue;
      return err(detail::error_from_errno(errno));
    }
    for (int i = 0; i < count; ++i) {
      // Any event counts, not only POLLIN: poll also reports a hang-up unasked, and the read then
      // returns what is left or the end.
      if (polls[i].revents == 0) continue;
      for (auto& s : streams) {
        // `polls` holds only the open streams, so its index is not the stream's: once stdout has
        // ended, polls[0] is stderr.
        if (s.fd.get() != polls[i].fd) continue;
        bool at_end = false;
        auto r = detail::read_available(s.fd.get(), s.text, at_end);
        if (!r) return err(std::move(r).error());
        if (at_end) s.fd.reset();
      }
    }
    if (!grace_end) {
      auto ended = child.has_ended();
      if (!ended) return err(std::move(ended).error());
      if (*ended) {
        // What it left in its group goes with it; the pipes get a short grace after that.
        (void)child.kill_tree();
        grace_end = SteadyClock::now() + limits.pipe_grace;
      }
    }
  }
  for (;;) {
    if (!deadline || output.timed_out) {
      auto status = child.wait();
      if (!status) return err(std::move(status).error());
      output.status = *status;
      return output;
    }
    auto left = *deadline - SteadyClock::now();
    // expire sets timed_out, so the next round takes the blocking wait above and collects the
    // killed child's status.
    if (left <= SteadyClock::duration::zero()) {
      expire();
      continue;
    }
    auto status = child.wait_for(left);
    if (!status) return err(std::move(status).error());
    if (*status) {
      output.status = **status;
      return output;
    }
  }
}

Result<std::size_t, ProcessError> read_pipe_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(detail::error_from_errno(errno));
  }
}

// Invalid UTF-8 leaves `out` untouched and is reported ahead of a read error. After a read error,
// valid text that came before it is still appended. The count covers only what this call added.
Result<std::size_t, ProcessError> read_pipe_to_string(int fd, std::string& out) {
  std::string read;
  std::optional<ProcessError> failure;
  for (bool at_end = false; !at_end;) {
    auto r = detail::read_available(fd, read, at_end);
    if (!r) {
      failure = std::move(r).error();
      break;
    }
  }
  if (!text::is_valid_utf8(read)) {
    return err(ProcessError{"stream did not contain valid UTF-8", 0});
  }
  out += read;
  if (failure) return err(std::move(*failure));
  return read.size();
}

}  // namespace talvero::platform
