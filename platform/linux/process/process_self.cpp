// The running program's own path and its SIGPIPE disposition.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process_internal.h"

namespace talvero::platform {

Result<std::filesystem::path, ProcessError> current_exe_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(detail::error_from_errno(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
}

void ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace talvero::platform
