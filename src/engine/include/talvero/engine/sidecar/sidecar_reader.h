// The sidecar's reader thread: turns the child's standard output into messages on a channel,
// one per line, so that an exchange can wait for its answer with a deadline.
#pragma once

#include <string>

#include "talvero/common/channel.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::engine {

// One line of the sidecar's output (line feed included), or why reading ended.
struct SidecarMessage {
  enum class Kind { kLine, kError };
  Kind kind = Kind::kLine;
  std::string text;  // the line, or the error text: "EOF" at the end of the output

  friend bool operator==(const SidecarMessage&, const SidecarMessage&) = default;
};

// Body of the reader thread. Reads through an 8192-byte buffer and sends every line, a last
// line without a line feed included, then the error "EOF". A read error, or a line that is not
// UTF-8 ("stream did not contain valid UTF-8"), is sent as an error and ends the reading; so
// does a send that fails because the receiver is gone. The descriptor is closed on return.
void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender);

}  // namespace talvero::engine
