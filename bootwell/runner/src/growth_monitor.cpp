/*
 * Samples the total size of the watched folders on its own thread and publishes two figures
 * through atomics in a shared State. The base is measured before the thread starts, and
 * destruction sets stop under the mutex, wakes the wait and joins.
 */
#include "growth_monitor.h"

#include "talvero/bootwell/files/files.h"
#include "talvero/common/thread.h"

namespace talvero::bootwell::detail {

namespace {

uint64_t total_size(const std::vector<std::filesystem::path>& folders) {
  uint64_t total = 0;
  for (const auto& folder : folders) total += dir_size(folder);
  return total;
}

}  // namespace

GrowthMonitor::GrowthMonitor(std::vector<std::filesystem::path> folders,
                             std::chrono::nanoseconds interval) {
  uint64_t base = total_size(folders);
  auto spawned = spawn_named_thread(
      "talvero-tool-growth", [state = state_, folders = std::move(folders), base, interval] {
        std::unique_lock lock(state->mu);
        uint64_t last = base;
        while (!state->stop) {
          // Unlocked during the scan, so the destructor can set stop meanwhile; the wait's
          // predicate then sees it at once.
          lock.unlock();
          uint64_t total = total_size(folders);
          state->growth.store(total > base ? total - base : 0, std::memory_order_relaxed);
          // With base 100 and passes of 150, 20 and 60, growth reads 50, 0, 0 while arrived reads
          // 50, 50, 90.
          if (total > last) state->arrived.fetch_add(total - last, std::memory_order_relaxed);
          last = total;
          lock.lock();
          state->cv.wait_for(lock, interval, [&] { return state->stop; });
        }
      });
  if (spawned) thread_ = std::move(*spawned);
}

GrowthMonitor::~GrowthMonitor() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace talvero::bootwell::detail
