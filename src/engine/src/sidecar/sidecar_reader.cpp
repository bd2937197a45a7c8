#include "talvero/engine/sidecar/sidecar_reader.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "talvero/common/text.h"
#include "talvero/platform/process.h"

namespace talvero::engine {
namespace {

constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";

// Sends one line; false when reading must stop (invalid text or the receiver gone).
bool send_line(const Sender<SidecarMessage>& sender, std::string line) {
  if (!text::is_valid_utf8(line)) {
    sender.send({SidecarMessage::Kind::kError, kNotUtf8});
    return false;
  }
  return sender.send({SidecarMessage::Kind::kLine, std::move(line)});
}

// Tells the waiting exchange that a line was dropped; false when the receiver is gone.
bool drop_line(const Sender<SidecarMessage>& sender, std::size_t max_line) {
  std::string what = fmt::format("an output line longer than {} bytes", max_line);
  fmt::print(stderr, "[transcribe] dropped {} from the sidecar\n", what);
  return sender.send({SidecarMessage::Kind::kDropped, std::move(what)});
}

}  // namespace

void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender,
                         std::size_t max_line) {
  char buffer[8192];
  std::string pending;    // the line read so far, without its end
  bool dropping = false;  // inside a line that passed the limit: skip to its line feed
  for (;;) {
    auto n = platform::read_pipe_some(output.get(), buffer, sizeof buffer);
    if (!n) {
      sender.send({SidecarMessage::Kind::kError, n.error().text()});
      return;
    }
    if (*n == 0) break;
    std::string_view chunk(buffer, *n);
    // Only the new bytes are searched, so a long line costs its length once.
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
      if (dropping) {
        dropping = false;
      } else if (pending.size() + end + 1 <= max_line) {
        pending.append(chunk.substr(0, end + 1));
        if (!send_line(sender, std::move(pending))) return;
      } else if (!drop_line(sender, max_line)) {
        return;
      }
      pending.clear();
      chunk.remove_prefix(end + 1);
    }
    if (dropping) continue;
    if (pending.size() + chunk.size() > max_line) {
      pending.clear();
      dropping = true;
      if (!drop_line(sender, max_line)) return;
      continue;
    }
    pending.append(chunk);
  }
  if (!dropping && !pending.empty() && !send_line(sender, std::move(pending))) return;
  sender.send({SidecarMessage::Kind::kError, "EOF"});
}

void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender) {
  read_sidecar_output(std::move(output), std::move(sender), kMaxSidecarLine);
}

}  // namespace talvero::engine
