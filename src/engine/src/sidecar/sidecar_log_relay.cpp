/*
 * Splits the sidecar's log stream into lines and passes them to a sink, bounding both the length
 * of a line and the number of lines per time window. The read loop feeds raw chunks of any size; a
 * line's state is kept between chunks, and finish must come last to release an unended line and
 * the pending count of dropped ones.
 */
#include "talvero/engine/sidecar/sidecar_log_relay.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "stderr_log.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {

SidecarLogRelay::SidecarLogRelay(Sink sink, Clock& clock, SidecarLogLimits limits)
    : sink_(std::move(sink)), clock_(clock), limits_(limits) {}

void SidecarLogRelay::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    in_line_ = true;
    std::size_t lf = bytes.find('\n');
    std::string_view part = bytes.substr(0, lf);
    // The inner min keeps the unsigned subtraction from wrapping. Bytes beyond the room are only
    // counted, so a line without end can't grow the buffer.
    std::size_t room =
        store::kMaxLogMessageBytes - std::min(line_.size(), store::kMaxLogMessageBytes);
    std::size_t kept = std::min(room, part.size());
    line_.append(part.substr(0, kept));
    line_dropped_ += part.size() - kept;
    if (lf == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(lf + 1);
  }
}

void SidecarLogRelay::finish() {
  // False right after a line feed, so a stream ending in one yields no extra blank line.
  if (in_line_) end_line();
  say_dropped();
}

void SidecarLogRelay::end_line() {
  std::string text = store::bound_log_message(line_, line_dropped_);
  line_.clear();
  line_dropped_ = 0;
  in_line_ = false;
  MonoTime now = clock_.mono_now();
  // A window starts with the first line after the previous one has run out, not at fixed
  // intervals.
  if (!window_open_ || now - window_start_ >= limits_.window) {
    // Must come before the new window's first line, so the notice stands where the gap was. It
    // doesn't use up the window's allowance.
    say_dropped();
    window_open_ = true;
    window_start_ = now;
    window_lines_ = 0;
  }
  if (window_lines_ >= limits_.lines_per_window) {
    ++dropped_lines_;
    return;
  }
  ++window_lines_;
  sink_(text);
}

void SidecarLogRelay::say_dropped() {
  if (dropped_lines_ == 0) return;
  sink_(fmt::format("[transcribe] dropped {} lines of the sidecar's log (more than {} in {} ms)",
                    dropped_lines_, limits_.lines_per_window, limits_.window.count()));
  dropped_lines_ = 0;
}

void relay_sidecar_log(platform::UniqueFd from, Clock& clock, SidecarLogLimits limits) {
  SidecarLogRelay relay([](std::string_view line) { log_stderr(line); }, clock, limits);
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(from.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is tried again; end of stream or
    // another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    relay.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  relay.finish();
}

}  // namespace talvero::engine
