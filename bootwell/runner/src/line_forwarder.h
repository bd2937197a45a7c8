// Line mode's readers: a forwarder that hands each standard-output line over a channel while
// the child runs, and a reader that collects standard error. Both own their pipe and end at its
// end; a runner that stops waiting simply drops the receivers.
#pragma once

#include <string>

#include "talvero/common/channel.h"
#include "talvero/common/result.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell::detail {

struct OutputReaders {
  // Each line without LF and a CR before it, lossy UTF-8; a last line without LF too. Closed
  // at the end of the stream or a read error.
  Receiver<std::string> lines;
  // Standard error once it has ended: one text, empty when it was not valid UTF-8.
  Receiver<std::string> errors;
};

// Takes both pipes from the child and starts the two threads.
Result<OutputReaders, std::string> start_output_readers(platform::ChildProcess& child);

// The forwarder's loop over a pipe, for tests: reads 8 KiB at a time. A line longer than 1 MiB
// is handed over in 1 MiB pieces, so an endless line cannot fill the memory.
void forward_output_lines(int fd, const Sender<std::string>& lines);

}  // namespace talvero::bootwell::detail
