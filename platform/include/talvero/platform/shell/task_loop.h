// TaskLoop: the event loop of the backends without one of their own: a queue of tasks that one
// thread runs in order until told to quit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace talvero::platform::shell {

class TaskLoop {
 public:
  // Any thread; tasks posted after `close` are dropped.
  void post(std::function<void()> task);
  // Runs tasks until `quit`; returns at once when quit was asked before.
  void run_until_quit();
  // Runs what is queued now and what those tasks queue, then returns; for tests.
  void run_pending();
  void quit();
  // Drops queued tasks and refuses new ones.
  void close();
  bool quit_requested() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool closed_ = false;
};

}  // namespace talvero::platform::shell
