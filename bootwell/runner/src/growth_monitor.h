// The folder-growth watcher of a run: sums the folders' sizes once per interval on its own thread
// and publishes the growth since it started (0 when they shrank below that) and the bytes that
// arrived (every rise between two passes, so a file written again from its start counts too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvero::bootwell::detail {

class GrowthMonitor {
 public:
  // Measures the base now, then starts watching. Without a thread the growth stays 0.
  GrowthMonitor(std::vector<std::filesystem::path> folders, std::chrono::nanoseconds interval);
  // Stops the watcher and waits for it: at most one pass.
  ~GrowthMonitor();
  GrowthMonitor(const GrowthMonitor&) = delete;
  GrowthMonitor& operator=(const GrowthMonitor&) = delete;

  uint64_t growth() const { return state_->growth.load(std::memory_order_relaxed); }
  uint64_t arrived() const { return state_->arrived.load(std::memory_order_relaxed); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::atomic<uint64_t> growth{0};
    std::atomic<uint64_t> arrived{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace talvero::bootwell::detail
