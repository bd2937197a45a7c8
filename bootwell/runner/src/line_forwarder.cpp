/*
 * Turns a child's two output pipes into two channels, each fed by a detached thread. One thread
 * cuts standard output into lines as it arrives, the other sends standard error as a single text
 * at its end. A send that fails ends the forwarder early.
 */
#include "line_forwarder.h"

#include <memory>

#include "talvero/common/text.h"
#include "talvero/common/thread.h"

namespace talvero::bootwell::detail {

namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr std::size_t kLongestLine = 1 << 20;

bool send_line(const Sender<std::string>& lines, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lines.send(text::utf8_lossy(line));
}

}  // namespace

void forward_output_lines(int fd, const Sender<std::string>& lines) {
  std::string pending;
  char block[kReadBlock];
  for (;;) {
    auto n = platform::read_pipe_some(fd, block, sizeof block);
    if (!n || *n == 0) break;
    pending.append(block, *n);
    std::size_t begin = 0;
    // With "a\nb" pending, "a" is sent and "b" stays until a later block brings its LF.
    for (std::size_t lf; (lf = pending.find('\n', begin)) != std::string::npos; begin = lf + 1) {
      if (!send_line(lines, std::string_view(pending).substr(begin, lf - begin))) return;
    }
    pending.erase(0, begin);
    // What is left here holds no LF, so only an unfinished line is cut into pieces.
    while (pending.size() >= kLongestLine) {
      if (!lines.send(text::utf8_lossy(std::string_view(pending).substr(0, kLongestLine)))) return;
      pending.erase(0, kLongestLine);
    }
  }
  if (!pending.empty()) send_line(lines, pending);
}

Result<OutputReaders, std::string> start_output_readers(platform::ChildProcess& child) {
  auto out = std::make_shared<platform::UniqueFd>(child.take_stdout());
  auto errs = std::make_shared<platform::UniqueFd>(child.take_stderr());
  auto [line_sender, line_receiver] = make_channel<std::string>();
  auto [error_sender, error_receiver] = make_channel<std::string>();
  auto forwarder = spawn_named_thread("talvero-tool-lines", [out, sender = std::move(line_sender)] {
    forward_output_lines(out->get(), sender);
  });
  if (!forwarder) return err(std::move(forwarder).error());
  // Detached, since a process the child left behind may hold the pipe open and a join would wait
  // for it. The thread's share in the descriptor keeps it open until the loop ends.
  forwarder->detach();
  auto reader = spawn_named_thread("talvero-tool-errs", [errs, sender = std::move(error_sender)] {
    std::string text;
    // Invalid UTF-8 leaves it empty; a read error keeps what came before it.
    (void)platform::read_pipe_to_string(errs->get(), text);
    sender.send(std::move(text));
  });
  if (!reader) return err(std::move(reader).error());
  reader->detach();
  return OutputReaders{std::move(line_receiver), std::move(error_receiver)};
}

}  // namespace talvero::bootwell::detail
