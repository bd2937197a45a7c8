// The shell's asynchronous runtime: tasks that answer a command later, and work that blocks.
//
// `spawn` starts a task on a thread of its own ("talvero-async"); `spawn_blocking` runs work on
// a thread for blocking work ("talvero-blocking") and hands back a future of its result;
// `block_on` runs work there and waits for it. An exception that escapes a spawned task is a
// panic of that thread; the work handed to `spawn_blocking` and `block_on` must not throw.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "talvero/common/result.h"
#include "talvero/common/thread.h"

namespace talvero::platform::shell {

class AsyncRuntime {
 public:
  // Fails with the system's text when no thread can be made.
  Result<Unit, std::string> spawn(std::function<void()> task) {
    auto t = spawn_named_thread("talvero-async", std::move(task));
    if (!t) return err(std::move(t).error());
    t->detach();
    return Unit{};
  }

  // Fails with the system's text when no thread can be made.
  template <typename F>
  Result<std::future<std::invoke_result_t<F>>, std::string> spawn_blocking(F work) {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> result = job->get_future();
    auto t = spawn_named_thread("talvero-blocking", [job] { (*job)(); });
    if (!t) return err(std::move(t).error());
    t->detach();
    return result;
  }

  // Runs the work on the caller's thread when no thread can be made.
  template <typename F>
  std::invoke_result_t<F> block_on(F work) {
    auto job = std::make_shared<F>(std::move(work));
    auto started = spawn_blocking([job] { return (*job)(); });
    if (!started) return (*job)();
    return started->get();
  }
};

}  // namespace talvero::platform::shell
