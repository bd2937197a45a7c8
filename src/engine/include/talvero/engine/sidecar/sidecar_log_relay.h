// The sidecar's standard error on its way into the session log (our standard error): line by
// line, each line bounded as a log message is (store::bound_log_message), and at most
// `lines_per_window` lines per `window`. The lines beyond that are counted and said in one line
// when the window is over or the stream ends, so a sidecar that floods its log costs little.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "talvero/common/clock.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::engine {

struct SidecarLogLimits {
  std::size_t lines_per_window = 200;
  std::chrono::milliseconds window{10'000};
};

class SidecarLogRelay {
 public:
  // Gets each line to log, without its line feed.
  using Sink = std::function<void(std::string_view line)>;

  SidecarLogRelay(Sink sink, Clock& clock, SidecarLogLimits limits = {});

  // The next bytes of the stream.
  void feed(std::string_view bytes);
  // The stream ended: a last line without a line feed, then the count of dropped lines.
  void finish();

 private:
  void end_line();
  void say_dropped();

  Sink sink_;
  Clock& clock_;
  SidecarLogLimits limits_;
  std::string line_;              // the current line's beginning, at most the bound
  std::size_t line_dropped_ = 0;  // its bytes past that
  bool in_line_ = false;
  MonoTime window_start_{};
  bool window_open_ = false;
  std::size_t window_lines_ = 0;
  std::size_t dropped_lines_ = 0;
};

// Body of the relay thread: passes the stream on to our standard error until it ends. Closes
// the descriptor on return.
void relay_sidecar_log(platform::UniqueFd from, Clock& clock, SidecarLogLimits limits = {});

}  // namespace talvero::engine
