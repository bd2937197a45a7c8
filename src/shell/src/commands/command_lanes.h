// Lanes for the commands that block (files, devices, child processes): each lane runs its calls
// one after another in the order they came, on a thread for blocking work that lives while the
// lane has calls. A slow call so holds up only the later calls of its own lane, never the event
// loop, and a call never overtakes an earlier one of its lane.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace talvero::shell {

class CommandLanes {
 public:
  // Starts a thread that runs `work`; false when no thread could be made.
  using StartThread = std::function<bool(std::function<void()> work)>;

  // Queues the job behind the lane's earlier ones. When the lane was idle and no thread can be
  // made, the lane's jobs run on the calling thread.
  void run(const std::string& lane, std::function<void()> job, const StartThread& start);

 private:
  void drain(const std::string& lane);

  std::mutex mu_;
  // A lane is present while it has jobs; its front job is the running one.
  std::map<std::string, std::deque<std::function<void()>>> lanes_;
};

}  // namespace talvero::shell
