/*
 * Runs jobs so that those sharing a lane keep their order while others go on side by side. A job
 * is queued on all its lanes at once and starts when it heads every one of them, either straight
 * from the call or when an earlier job's end clears the way. The thread that ends a job looks for
 * the ones now ready, keeps one and hands out the rest. The mutex guards the queues only; work and
 * thread starts happen outside it.
 */
#include "command_lanes.h"

#include <algorithm>
#include <utility>

#include "talvero/common/thread.h"

namespace talvero::shell {

void CommandLanes::run(const std::vector<std::string>& lanes, std::function<void()> work,
                       StartThread start) {
  auto job = std::make_shared<Job>();
  job->lanes = lanes;
  std::sort(job->lanes.begin(), job->lanes.end());
  // A lane named twice would hold the job twice: after the first removal the job would still head
  // that lane and be found ready again.
  job->lanes.erase(std::unique(job->lanes.begin(), job->lanes.end()), job->lanes.end());
  if (job->lanes.empty()) job->lanes.emplace_back();
  job->work = std::move(work);
  job->start = std::move(start);
  {
    // Queuing on all lanes under one lock gives two jobs the same order on each lane they share,
    // so they cannot wait for each other.
    std::lock_guard lock(mu_);
    for (const auto& lane : job->lanes) lanes_[lane].push_back(job);
    if (!is_first_everywhere(job)) return;
  }
  for (auto& left : start_threads({job}, this)) drain(std::move(left));
}

bool CommandLanes::is_first_everywhere(const JobPtr& job) const {
  return std::all_of(job->lanes.begin(), job->lanes.end(),
                     [&](const std::string& lane) { return lanes_.at(lane).front() == job; });
}

std::vector<CommandLanes::JobPtr> CommandLanes::finish(const JobPtr& job) {
  std::vector<JobPtr> ready;
  for (const auto& lane : job->lanes) {
    auto it = lanes_.find(lane);
    it->second.pop_front();
    if (it->second.empty()) {
      lanes_.erase(it);
      continue;
    }
    // The next job may need a lane not yet cleared in this loop. If both jobs hold "x" and "y", it
    // is still second on "y" when "x" is cleared, and is found ready at "y".
    const JobPtr& next = it->second.front();
    if (std::find(ready.begin(), ready.end(), next) == ready.end() && is_first_everywhere(next)) {
      ready.push_back(next);
    }
  }
  return ready;
}

std::vector<CommandLanes::JobPtr> CommandLanes::start_threads(std::vector<JobPtr> jobs,
                                                              CommandLanes* lanes) {
  std::vector<JobPtr> left;
  for (auto& job : jobs) {
    StartThread start = job->start;
    // The thread gets a bare pointer to the lanes, so they must outlive it.
    if (!start([lanes, job] { lanes->drain(job); })) left.push_back(std::move(job));
  }
  return left;
}

void CommandLanes::drain(JobPtr job) {
  // A list worked off in a loop, not recursion, so a long row of waiting jobs does not deepen the
  // stack.
  std::deque<JobPtr> here{std::move(job)};
  while (!here.empty()) {
    JobPtr current = std::move(here.front());
    here.pop_front();
    // A job that throws is a panic of this thread; its lanes go on with the next one.
    run_reporting_panic(current_thread_name(), current->work);
    current->work = nullptr;  // its captures go before the lanes can be taken up again
    std::vector<JobPtr> ready;
    {
      std::lock_guard lock(mu_);
      ready = finish(current);
    }
    if (ready.empty()) continue;
    // This thread goes on with the first; the others get threads of their own.
    here.push_back(ready.front());
    ready.erase(ready.begin());
    for (auto& left : start_threads(std::move(ready), this)) here.push_back(std::move(left));
  }
}

}  // namespace talvero::shell
