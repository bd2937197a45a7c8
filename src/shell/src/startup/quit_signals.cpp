/*
 * Turns one of four quit signals into a request to exit the application. The signal handler only
 * writes the signal's number to a pipe; a detached thread blocks on the other end, logs the
 * signal's name and asks the application to exit, since that work may not be done inside a signal
 * handler. The pipe's write end reaches the handler through an atomic that stays -1 until the
 * thread has been started.
 */
#include "talvero/shell/quit_signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "talvero/common/thread.h"
#include "talvero/shell/tray.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

namespace {

std::atomic<int> signal_pipe_write{-1};

void on_quit_signal(int signal_number) {
  // write may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  const int fd = signal_pipe_write.load();
  if (fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

// A closed terminal or an ended session sends SIGHUP; SIGQUIT would dump core and leave the
// temporary files (a recording, a dictated text) behind.
constexpr struct {
  int number;
  const char* name;
} kQuitSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

const char* signal_name(int signal_number) {
  for (const auto& quit_signal : kQuitSignals) {
    if (quit_signal.number == signal_number) return quit_signal.name;
  }
  return "signal";
}

}  // namespace

void quit_on_signals(const platform::shell::App& app) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    store::write_log_line("app",
                          fmt::format("quit signals: pipe failed: {}", std::strerror(errno)));
    return;
  }
  const int read_fd = fds[0];
  auto thread = spawn_named_thread("talvero-signals", [app, read_fd] {
    unsigned char number = 0;
    for (;;) {
      const ssize_t got = ::read(read_fd, &number, 1);
      if (got == 1) break;
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    store::write_log_line("app", fmt::format("{} received, quitting", signal_name(number)));
    request_app_exit(app);
  });
  if (!thread) {
    store::write_log_line("app", fmt::format("quit signals: {}", thread.error()));
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  thread->detach();
  // Stored before the handlers are installed, so that the handler finds the pipe from its first
  // run.
  signal_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that support it resume after the handler instead of failing with
  // EINTR elsewhere in the program.
  action.sa_flags = SA_RESTART;
  for (const auto& quit_signal : kQuitSignals) ::sigaction(quit_signal.number, &action, nullptr);
}

}  // namespace talvero::shell
