/*
 * A first-in, first-out queue of tasks under one mutex. post adds a task and wakes a waiting loop,
 * and the two run methods take tasks off the front. Tasks are run with the lock released, so a
 * task may itself post or quit. quit ends the waiting loop, while close refuses further tasks and
 * discards those still queued.
 */
#include "talvero/platform/shell/task_loop.h"

#include "talvero/common/thread.h"

namespace talvero::platform::shell {

void TaskLoop::post(std::function<void()> task) {
  // Declared before the lock so that it is destroyed after unlocking; a task's captures may run
  // code that posts again.
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropped = std::move(task);  // destroyed outside the lock
    } else {
      queue_.push_back(std::move(task));
      cv_.notify_one();
    }
  }
}

void TaskLoop::run_until_quit() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Quit is tested before the queue, so tasks still waiting are left in it.
      if (quit_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws is a panic of the loop's thread; the loop goes on.
    run_reporting_panic(current_thread_name(), task);
  }
}

// Returns once the queue is empty, so it also runs tasks posted by the tasks it runs. It does not
// look at the quit flag.
void TaskLoop::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_reporting_panic(current_thread_name(), task);
  }
}

void TaskLoop::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void TaskLoop::close() {
  // Outlives the lock, so the discarded tasks are destroyed after unlocking.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

bool TaskLoop::quit_requested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

}  // namespace talvero::platform::shell
