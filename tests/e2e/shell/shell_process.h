// ShellProcess: the shell test program started in a private data folder for one test, with
// TALVERO_SHELL_PORT=0 and without DISPLAY or XDG_RUNTIME_DIR (so monitors are the fallback and
// the instance claim lives in the data folder). Killed with SIGKILL if still running at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_http.h"

namespace talvero::testing {

class ShellProcess {
 public:
  // With `stderr_path`, the program's standard error goes to that file.
  ShellProcess(const std::string& program, const std::filesystem::path& data_root,
               const std::vector<std::string>& args = {},
               const std::filesystem::path& stderr_path = {});
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the token file that names this process.
  std::optional<WebShellFile> wait_until_serving(std::chrono::milliseconds timeout);
  // The exit code, or nullopt when it has not ended within the timeout (or died by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path data_root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace talvero::testing
