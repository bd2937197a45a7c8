// Lanes for the commands that block (files, devices, child processes): a job names the lanes it
// needs (one per file or device it touches) and runs once every earlier job of each of them has
// ended, on a thread for blocking work. A slow call so holds up only the later calls of its own
// lanes, never the event loop nor a call on other files, and a call never overtakes an earlier
// one that shares a lane with it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvero::shell {

class CommandLanes {
 public:
  // Starts a thread that runs `work`; false when no thread could be made. Kept until the job
  // has run, so it must not refer to the caller's locals.
  using StartThread = std::function<bool(std::function<void()> work)>;

  // Queues the job behind the earlier ones of each of its lanes (at least one). A job that can
  // run and gets no thread runs on the thread that found it ready.
  void run(const std::vector<std::string>& lanes, std::function<void()> job, StartThread start);
  void run(const std::string& lane, std::function<void()> job, StartThread start) {
    run(std::vector<std::string>{lane}, std::move(job), std::move(start));
  }

 private:
  struct Job {
    std::vector<std::string> lanes;
    std::function<void()> work;
    StartThread start;
  };
  using JobPtr = std::shared_ptr<Job>;

  bool is_first_everywhere(const JobPtr& job) const;  // under mu_
  // Takes the ended job off its lanes; the jobs that can run now. Under mu_.
  std::vector<JobPtr> finish(const JobPtr& job);
  // Runs the job and then each job its end lets run that got no thread of its own.
  void drain(JobPtr job);
  // Hands each job to a thread of its own; those that got none are returned.
  static std::vector<JobPtr> start_threads(std::vector<JobPtr> jobs, CommandLanes* lanes);

  std::mutex mu_;
  // A lane is present while it has jobs; a job runs while it is the front of all of its lanes.
  std::map<std::string, std::deque<JobPtr>> lanes_;
};

}  // namespace talvero::shell
