#include "command_lanes.h"

#include <utility>

#include "talvero/common/thread.h"

namespace talvero::shell {

void CommandLanes::run(const std::string& lane, std::function<void()> job,
                       const StartThread& start) {
  {
    std::lock_guard lock(mu_);
    auto [it, idle] = lanes_.try_emplace(lane);
    it->second.push_back(std::move(job));
    if (!idle) return;
  }
  if (!start([this, lane] { drain(lane); })) drain(lane);
}

void CommandLanes::drain(const std::string& lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      job = std::move(lanes_.at(lane).front());
    }
    // A job that throws is a panic of this thread; the lane goes on with the next one.
    run_reporting_panic(current_thread_name(), job);
    job = nullptr;  // its captures go before the lane can be taken up again
    std::lock_guard lock(mu_);
    auto it = lanes_.find(lane);
    it->second.pop_front();
    if (it->second.empty()) {
      lanes_.erase(it);
      return;
    }
  }
}

}  // namespace talvero::shell
