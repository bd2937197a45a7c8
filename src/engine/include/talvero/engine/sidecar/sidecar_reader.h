// The sidecar's reader thread: turns the child's standard output into messages on a channel,
// one per line, so that an exchange can wait for its answer with a deadline.
#pragma once

#include <cstddef>
#include <string>

#include "talvero/common/channel.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::engine {

// Far above any real answer; a longer line is dropped instead of being kept in memory.
inline constexpr std::size_t kMaxSidecarLine = 16u << 20;

// One line of the sidecar's output (line feed included), a line that was dropped for its
// length, or why reading ended.
struct SidecarMessage {
  enum class Kind { kLine, kDropped, kError };
  Kind kind = Kind::kLine;
  // The line; for kDropped what was dropped; for kError the error text, "EOF" at the end.
  std::string text;

  friend bool operator==(const SidecarMessage&, const SidecarMessage&) = default;
};

// Body of the reader thread. Reads through an 8192-byte buffer and sends every line, a last
// line without a line feed included, then the error "EOF"; each byte is scanned once. A line
// longer than `max_line` bytes is dropped as soon as it passes the limit (kDropped, and a log
// line on standard error), and reading goes on after its line feed. A read error, or a line
// that is not UTF-8 ("stream did not contain valid UTF-8"), is sent as an error and ends the
// reading; so does a send that fails because the receiver is gone. The descriptor is closed on
// return.
void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender,
                         std::size_t max_line);
// With kMaxSidecarLine.
void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender);

}  // namespace talvero::engine
