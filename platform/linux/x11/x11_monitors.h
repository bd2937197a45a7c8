// Monitors and the cursor for the shell backends: from the X display named by DISPLAY when one
// can be opened (RandR monitors in physical pixels, primary first, work areas from _NET_WORKAREA),
// else one 1920x1080 monitor at scale 1 with the cursor at (0, 0). Thread-safe, on a display
// connection of its own. Internal to the Linux shell backends.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell::x11 {

class MonitorSource {
 public:
  // Without `use_display` no display is opened.
  explicit MonitorSource(bool use_display);
  ~MonitorSource();
  MonitorSource(const MonitorSource&) = delete;
  MonitorSource& operator=(const MonitorSource&) = delete;

  bool has_display() const { return display_ != nullptr; }
  std::vector<Monitor> monitors() const;
  CursorPosition cursor() const;

 private:
  mutable std::mutex mu_;
  void* display_ = nullptr;  // Display*
};

}  // namespace talvero::platform::shell::x11
