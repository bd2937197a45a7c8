// The real ProcessSpawner and the job: one long-lived spawner thread that starts every tied
// child's keeper (the keeper program, kept one ahead, else a fork of talvero).
//
// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process, so tied
// children must come from a thread that lives as long as talvero; the spawner thread is never
// joined and dies only with the process. It also reaps children whose objects were dropped
// before anyone waited for them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "process_internal.h"
#include "talvero/common/channel.h"
#include "talvero/common/thread.h"

namespace talvero::platform {
namespace detail {
namespace {

using namespace std::chrono_literals;

struct ForkRequest {
  const ExecPlan* plan = nullptr;  // null: only wakes the thread to reap
  std::promise<KeeperFork> done;
};

class Job {
 public:
  Job() {
    auto [tx, rx] = make_channel<ForkRequest>();
    tx_.emplace(std::move(tx));
    talvero_ = ::getpid();
    keeper_ = KeeperImage::load();
    auto thread = spawn_named_thread(
        "talvero-spawner",
        [this, rx = std::make_shared<Receiver<ForkRequest>>(std::move(rx))] { serve(*rx); });
    if (thread) {
      thread->detach();
    } else {
      error_ = ProcessError{"spawner thread: " + thread.error(), EAGAIN};
      tx_.reset();
    }
  }

  const std::optional<ProcessError>& error() const { return error_; }

  KeeperFork fork_keeper(const ExecPlan& plan) {
    ForkRequest request;
    request.plan = &plan;
    auto outcome = request.done.get_future();
    if (!tx_ || !tx_->send(std::move(request))) return {-1, EAGAIN, {}};
    return outcome.get();
  }

  void reap_later(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      unreaped_.push_back(pid);
    }
    if (tx_) tx_->send(ForkRequest{});
  }

 private:
  void serve(Receiver<ForkRequest>& rx) {
    make_spare();
    for (;;) {
      bool waiting_for_exits;
      {
        std::lock_guard lock(mu_);
        waiting_for_exits = !unreaped_.empty();
      }
      std::optional<ForkRequest> request;
      if (waiting_for_exits) {
        auto r = rx.recv_timeout(200ms);
        if (r.status == RecvStatus::kValue) request = std::move(r.value);
      } else {
        request = rx.recv();
      }
      if (request && request->plan) request->done.set_value(fork_one(*request->plan));
      make_spare();  // after the answer: the next start finds it ready
      reap_ended();
    }
  }

  KeeperFork fork_one(const ExecPlan& plan) {
    if (keeper_) {
      KeeperFork started = start_on_spare(plan);
      if (started.pid > 0 || !KeeperImage::cannot_run(started.error)) return started;
      keeper_.reset();  // this system does not run it: fork the keepers from now on
    }
    pid_t pid = ::fork();
    if (pid == 0) run_keeper(plan, talvero_);
    if (pid < 0) return {-1, errno, {}};
    ::setpgid(pid, pid);  // also here, so a kill of the group right after the start hits it
    return {pid, 0, {}};
  }

  void make_spare() {
    if (!keeper_ || spare_) return;
    auto started = keeper_->start_spare(talvero_);
    if (started) {
      spare_ = std::move(*started);
    } else if (KeeperImage::cannot_run(started.error())) {
      keeper_.reset();
    }
  }

  // The plan's program on the spare keeper; a spare that has died meanwhile (killed from
  // outside) is replaced once.
  KeeperFork start_on_spare(const ExecPlan& plan) {
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!spare_) {
        auto started = keeper_->start_spare(talvero_);
        if (!started) return {-1, started.error(), {}};
        spare_ = std::move(*started);
      }
      SpareKeeper spare = std::move(*spare_);
      spare_.reset();
      error = hand_to_spare(spare, plan);
      if (error == 0) return {spare.pid, 0, std::move(spare.request)};
      discard_spare(spare);
    }
    return {-1, error, {}};
  }

  void reap_ended() {
    std::lock_guard lock(mu_);
    std::erase_if(unreaped_, [](pid_t pid) {
      int status;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    });
  }

  pid_t talvero_ = 0;
  std::optional<KeeperImage> keeper_;  // used by the spawner thread only, as is the spare
  std::optional<SpareKeeper> spare_;
  std::optional<Sender<ForkRequest>> tx_;
  std::optional<ProcessError> error_;
  std::mutex mu_;
  std::vector<pid_t> unreaped_;
};

// Made on first use and never destroyed: the thread uses it until the process ends.
Job& job() {
  static Job* instance = new Job();
  return *instance;
}

}  // namespace

KeeperFork fork_keeper_on_spawner(const ExecPlan& plan) { return job().fork_keeper(plan); }

void reap_in_background(pid_t pid) { job().reap_later(pid); }

}  // namespace detail

namespace {

using detail::ChildFailure;
using detail::error_from_errno;
using detail::ExecPlan;

// Both ends of the pipes and /dev/null descriptors of one start.
struct StartFds {
  UniqueFd parent[3];
  UniqueFd child[3];
  UniqueFd report_read, report_write;
};

Status<ProcessError> open_stream(Stdio mode, int index, StartFds& fds) {
  if (mode == Stdio::kInherit) return Unit{};
  if (mode == Stdio::kNull) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return err(error_from_errno(errno));
    fds.child[index].reset(fd);
    return Unit{};
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return err(error_from_errno(errno));
  // stdin: the child reads p[0]; stdout and stderr: the child writes p[1].
  bool child_reads = index == 0;
  fds.child[index].reset(child_reads ? p[0] : p[1]);
  fds.parent[index].reset(child_reads ? p[1] : p[0]);
  return Unit{};
}

Result<StartFds, ProcessError> open_fds(const Command& command) {
  StartFds fds;
  const Stdio modes[3] = {command.std_in, command.std_out, command.std_err};
  for (int i = 0; i < 3; ++i) {
    auto opened = open_stream(modes[i], i, fds);
    if (!opened) return err(std::move(opened).error());
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return err(error_from_errno(errno));
  fds.report_read.reset(p[0]);
  fds.report_write.reset(p[1]);
  return fds;
}

void hand_fds_to_plan(StartFds& fds, ExecPlan& plan) {
  for (int i = 0; i < 3; ++i) plan.child_fd[i] = fds.child[i].get();
  plan.report_fd = fds.report_write.get();
}

// Closes talvero's copies of the child's ends and learns from the failure pipe whether the
// program was executed: EOF means it was (the pipe is close-on-exec).
std::optional<ChildFailure> await_exec(StartFds& fds) {
  for (auto& fd : fds.child) fd.reset();
  fds.report_write.reset();
  ChildFailure failure{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    ssize_t n = ::read(fds.report_read.get(), bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

void reap_now(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

enum class Tie { kJob, kBreakaway, kUntied };

pid_t fork_direct(const ExecPlan& plan, Tie tie) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (tie == Tie::kBreakaway) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    detail::exec_in_child(plan, false, 0);
  }
  if (pid > 0 && tie == Tie::kUntied) ::setpgid(pid, pid);
  return pid;
}

class SystemProcessSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>, ProcessError> spawn(const Command& command) override {
    // A start lost with a spare keeper killed from outside is made once more, on the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto started = start_once(command)) return std::move(*started);
    }
    return err(ProcessError{"the program's keeper ended before it took the program", ECHILD});
  }

  Status<ProcessError> spawn_detached(const Command& command) override {
    if (command.std_in == Stdio::kPipe || command.std_out == Stdio::kPipe ||
        command.std_err == Stdio::kPipe) {
      return err(ProcessError{"a detached program cannot have pipes", EINVAL});
    }
    auto plan = detail::prepare_exec_plan(command);
    if (!plan) return err(std::move(plan).error());
    auto fds = open_fds(command);
    if (!fds) return err(std::move(fds).error());
    hand_fds_to_plan(*fds, *plan);

    // The middle process ends at once, so the program is reparented away from talvero.
    pid_t middle = ::fork();
    if (middle == 0) {
      pid_t program = ::fork();
      if (program == 0) {
        ::setsid();
        detail::exec_in_child(*plan, false, 0);
      }
      if (program < 0) {
        ChildFailure failure{detail::kStageFork, errno};
        ssize_t ignored = ::write(plan->report_fd, &failure, sizeof failure);
        (void)ignored;
      }
      ::_exit(0);
    }
    if (middle < 0) return err(error_from_errno(errno));
    reap_now(middle);
    if (auto failure = await_exec(*fds)) return err(detail::failure_text(*failure, *plan));
    return Unit{};
  }

 private:
  using Started = Result<std::unique_ptr<ChildProcess>, ProcessError>;

  // None when the spare keeper that was handed the start died before it took it.
  std::optional<Started> start_once(const Command& command) {
    auto plan = detail::prepare_exec_plan(command);
    if (!plan) return err(std::move(plan).error());
    auto fds = open_fds(command);
    if (!fds) return err(std::move(fds).error());
    hand_fds_to_plan(*fds, *plan);

    Tie tie = command.breakaway             ? Tie::kBreakaway
              : activate_process_job().ok() ? Tie::kJob
                                            : Tie::kUntied;
    pid_t pid;
    UniqueFd request;
    if (tie == Tie::kJob) {
      auto forked = detail::fork_keeper_on_spawner(*plan);
      if (forked.pid < 0) return err(error_from_errno(forked.error));
      pid = forked.pid;
      request = std::move(forked.request);
    } else {
      pid = fork_direct(*plan, tie);
      if (pid < 0) return err(error_from_errno(errno));
    }
    auto failure = await_exec(*fds);
    if (request && !detail::request_was_taken(request.get())) {
      reap_now(pid);
      return std::nullopt;
    }
    if (failure) {
      reap_now(pid);
      return err(detail::failure_text(*failure, *plan));
    }
    return detail::make_linux_child(pid, std::move(fds->parent[0]), std::move(fds->parent[1]),
                                    std::move(fds->parent[2]));
  }
};

}  // namespace

ProcessSpawner& system_process_spawner() {
  static SystemProcessSpawner spawner;
  return spawner;
}

Status<ProcessError> activate_process_job() {
  const auto& error = detail::job().error();
  if (error) return err(*error);
  return Unit{};
}

}  // namespace talvero::platform
