#include "talvero/engine/sidecar/sidecar_reader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "talvero/common/text.h"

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

}  // namespace

void read_sidecar_output(platform::UniqueFd output, Sender<SidecarMessage> sender) {
  char buffer[8192];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      sender.send({SidecarMessage::Kind::kError,
                   std::error_code(errno, std::generic_category()).message()});
      return;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!send_line(sender, pending.substr(start, end + 1 - start))) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !send_line(sender, std::move(pending))) return;
  sender.send({SidecarMessage::Kind::kError, "EOF"});
}

}  // namespace talvero::engine
