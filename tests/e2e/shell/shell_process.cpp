/*
 * Starts a program in a rewritten environment, then polls it with non-blocking waitpid calls until
 * it publishes its token file or ends. The constructor forks once and keeps the child's pid. Both
 * waiting methods and the destructor share that pid and the `reaped_` flag, which records that the
 * child's status has been collected. From then on the kernel may reuse the pid, so it is neither
 * signalled nor waited for again.
 */
#include "shell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace talvero::testing {

ShellProcess::ShellProcess(const std::string& program, const std::filesystem::path& data_root,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& stderr_path)
    : data_root_(data_root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    for (const char* drop :
         {"TALVERO_DATA_ROOT=", "TALVERO_SHELL_PORT=", "DISPLAY=", "XDG_RUNTIME_DIR="}) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // An emptied entry matches none of the later prefixes.
      if (entry.rfind(drop, 0) == 0) entry.clear();
    }
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("TALVERO_DATA_ROOT=" + data_root.string());
  env.push_back("TALVERO_SHELL_PORT=0");
  // These arrays point into `env`, `prog` and `copies`, which must stay unchanged until execve.
  // They are built before the fork because a child forked from a threaded process should not
  // allocate memory.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!stderr_path.empty()) {
      int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 126 means standard error could not be redirected, 127 that execve failed. `_exit` skips
      // the exit handlers and stdio buffers inherited from the test.
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    }
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ShellProcess::~ShellProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<WebShellFile> ShellProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto file = read_web_shell_file((data_root_ / "shell-web.json").string());
    // A file left in the folder by an earlier process names another pid and is passed over.
    if (file && file->pid == pid_) return file;
    if (reaped_) return std::nullopt;
    int status;
    // This uses up the exit status: a later wait_exit returns nullopt.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace talvero::testing
