/*
 * Stands in for real process creation in tests: no program is run, and a spawn takes the next
 * scripted FakeRun from a queue instead. The child it returns has real pipes, but its output was
 * written into them beforehand. Each spawn, failed and detached ones included, takes one index
 * that is valid in the records and in both stdin vectors. That state sits in a Shared block,
 * guarded by its mutex and held by the spawner, its children and the threads that drain stdin. A
 * run must be pushed before the spawn meant to use it, since an empty queue yields a default
 * FakeRun.
 */
#include "talvero/platform/fake_process_spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace talvero::platform {

namespace {
constexpr int kFirstFakePid = 100000;
constexpr std::size_t kMaxScriptedOutput = 1u << 20;
}  // namespace

struct FakeProcessSpawner::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<FakeRun> script;
  std::vector<FakeSpawnRecord> records;
  std::vector<std::string> stdin_bytes;
  std::vector<bool> stdin_closed;
};

namespace {

using Shared = FakeProcessSpawner::Shared;

ProcessError errno_error(const char* what) {
  return ProcessError{std::string(what) + ": " + std::strerror(errno), errno};
}

// A pipe whose read end holds `bytes` followed by EOF.
Result<UniqueFd, ProcessError> prefilled_pipe(const std::string& bytes) {
  if (bytes.size() > kMaxScriptedOutput) {
    return err(ProcessError{"fake output larger than 1 MiB", EINVAL});
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return err(errno_error("pipe"));
  UniqueFd read_end(p[0]), write_end(p[1]);
  // Nobody reads before this function returns, so the pipe has to hold all of `bytes` at once.
  // Larger outputs ask for a matching capacity first.
  if (bytes.size() > 4096) ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size()));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(write_end.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(errno_error("fake output does not fit its pipe"));
    done += static_cast<size_t>(n);
  }
  // write_end closes on return, which is what gives the reader end of file after the last byte.
  return read_end;
}

// The caller's end of a stdin pipe; a detached thread drains the other end into the record.
Result<UniqueFd, ProcessError> draining_pipe(std::shared_ptr<Shared> shared, size_t index) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return err(errno_error("pipe"));
  // The thread holds its own reference to the shared state because it is detached and may outlive
  // both spawner and child.
  std::thread([shared = std::move(shared), index, fd = p[0]] {
    UniqueFd read_end(fd);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken only after read returns: a read can block as long as the caller keeps stdin open,
      // and the spawner's methods need this mutex meanwhile.
      std::lock_guard lock(shared->mu);
      if (n <= 0) {
        shared->stdin_closed[index] = true;
        shared->cv.notify_all();
        return;
      }
      shared->stdin_bytes[index].append(buf, static_cast<size_t>(n));
    }
  }).detach();
  return UniqueFd(p[1]);
}

class FakeChild final : public ChildProcess {
 public:
  FakeChild(std::shared_ptr<Shared> shared, size_t index, FakeRun run)
      : shared_(std::move(shared)), index_(index), run_(std::move(run)) {}

  void set_pipes(UniqueFd in, UniqueFd out, UniqueFd err) {
    std_in_ = std::move(in);
    std_out_ = std::move(out);
    std_err_ = std::move(err);
  }

  // Derived from the spawn index, so the child of the third spawn (index 2) has pid 100002. Failed
  // and detached spawns use up numbers too.
  int pid() const override { return kFirstFakePid + static_cast<int>(index_); }

  Result<std::optional<ExitStatus>, ProcessError> try_wait() override {
    std::lock_guard lock(mu_);
    if (ended_) return ended_;
    if (run_.runs_until_killed) return std::optional<ExitStatus>{};
    // With polls_before_exit = 2 the counter goes 2, 1, 0: two calls report a running child and
    // the third returns the scripted status.
    if (polls_left_-- > 0) return std::optional<ExitStatus>{};
    ended_ = run_.status;
    return ended_;
  }

  Result<ExitStatus, ProcessError> wait() override {
    std::unique_lock lock(mu_);
    // Waiting skips any polls still left. Only a runs_until_killed child really blocks here, until
    // kill_tree is called from another thread.
    if (!run_.runs_until_killed && !ended_) ended_ = run_.status;
    cv_.wait(lock, [&] { return ended_.has_value(); });
    return *ended_;
  }

  // The timeout is ignored and the call never sleeps: a run that ends by itself ends now, and one
  // that runs until killed is reported as still running.
  Result<std::optional<ExitStatus>, ProcessError> wait_for(std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    if (!run_.runs_until_killed && !ended_) ended_ = run_.status;
    return ended_;
  }

  Status<ProcessError> kill_tree() override {
    std::lock_guard lock(mu_);
    // A child that has already ended keeps its status, and its record is not marked as killed.
    if (ended_) return Unit{};
    ended_ = ExitStatus{std::nullopt, SIGKILL};
    cv_.notify_all();
    // Lock order is the child's mutex first, then the shared one; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard shared_lock(shared_->mu);
    shared_->records[index_].killed = true;
    return Unit{};
  }

 private:
  std::shared_ptr<Shared> shared_;
  size_t index_;
  FakeRun run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> ended_;
  // Must stay declared after run_, because members are initialised in declaration order and this
  // one reads run_.
  int polls_left_ = run_.polls_before_exit;
};

}  // namespace

FakeProcessSpawner::FakeProcessSpawner() : shared_(std::make_shared<Shared>()) {}
FakeProcessSpawner::~FakeProcessSpawner() = default;

void FakeProcessSpawner::push_run(FakeRun run) {
  std::lock_guard lock(shared_->mu);
  shared_->script.push_back(std::move(run));
}

std::vector<FakeSpawnRecord> FakeProcessSpawner::records() const {
  std::lock_guard lock(shared_->mu);
  return shared_->records;
}

std::string FakeProcessSpawner::stdin_written(std::size_t index) const {
  std::unique_lock lock(shared_->mu);
  // Blocks until the drain thread has seen the end of stdin, so the returned text is complete. An
  // index that was never spawned makes `at` throw std::out_of_range.
  shared_->cv.wait(lock, [&] { return shared_->stdin_closed.at(index); });
  return shared_->stdin_bytes[index];
}

Result<std::unique_ptr<ChildProcess>, ProcessError> FakeProcessSpawner::spawn(
    const Command& command) {
  FakeRun run;
  size_t index;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->script.empty()) {
      run = std::move(shared_->script.front());
      shared_->script.pop_front();
    }
    index = shared_->records.size();
    shared_->records.push_back(FakeSpawnRecord{command, false, false});
    // A stdin that is not piped counts as closed from the start.
    shared_->stdin_bytes.emplace_back();
    shared_->stdin_closed.push_back(command.std_in != Stdio::kPipe);
  }
  // Checked after the record is added, so a test can still see the command of a spawn that was
  // scripted to fail.
  if (run.spawn_error) return err(*run.spawn_error);

  UniqueFd in, out, err_fd;
  if (command.std_in == Stdio::kPipe) {
    auto p = draining_pipe(shared_, index);
    if (!p) return err(std::move(p).error());
    in = std::move(p).value();
  }
  if (command.std_out == Stdio::kPipe) {
    auto p = prefilled_pipe(run.std_out);
    if (!p) return err(std::move(p).error());
    out = std::move(p).value();
  }
  if (command.std_err == Stdio::kPipe) {
    auto p = prefilled_pipe(run.std_err);
    if (!p) return err(std::move(p).error());
    err_fd = std::move(p).value();
  }
  auto child = std::make_unique<FakeChild>(shared_, index, std::move(run));
  child->set_pipes(std::move(in), std::move(out), std::move(err_fd));
  return std::unique_ptr<ChildProcess>(std::move(child));
}

Status<ProcessError> FakeProcessSpawner::spawn_detached(const Command& command) {
  std::optional<ProcessError> error;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->script.empty()) {
      // A detached spawn uses up a whole scripted run but takes only its spawn_error; status and
      // output are dropped, as there is no child to report them.
      error = std::move(shared_->script.front().spawn_error);
      shared_->script.pop_front();
    }
    shared_->records.push_back(FakeSpawnRecord{command, true, false});
    shared_->stdin_bytes.emplace_back();
    shared_->stdin_closed.push_back(true);
  }
  if (error) return err(*error);
  return Unit{};
}

}  // namespace talvero::platform
