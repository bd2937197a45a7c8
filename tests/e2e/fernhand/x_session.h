// Support for fernhand's cross-process tests and benchmark: child processes with piped output,
// and a private X server (Xvfb on a display it picks itself, optionally with openbox).
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvero::fernhand_e2e {

using std::chrono::milliseconds;

// A child process with its stdout and stderr on pipes (or on /dev/null). The destructor kills
// and reaps it if it still runs.
class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment, replacing names.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          bool capture = true);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next stdout line (without its line feed), or nullopt on EOF or timeout.
  std::optional<std::string> read_line(milliseconds timeout);
  // Reads both streams until both reach EOF; false when that takes longer than `timeout`.
  bool read_to_eof(std::string* out, std::string* err, milliseconds timeout);
  // The exit code, or nullopt when it has not ended within `timeout` (it then keeps running).
  std::optional<int> wait(milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;  // what read_line took from stderr: its last kKeptErrBytes
  static constexpr std::size_t kKeptErrBytes = 1 << 20;
  std::optional<int> exit_code_;
};

// The result of one run of a program to its end.
struct RunResult {
  int exit_code = -1;  // -1 when it did not end in time or its output did not reach EOF
  std::string out;
  std::string err;
};
RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     milliseconds timeout = milliseconds(5000));

// The window manager of a session: none, openbox (nothing composites), or xfwm4 with its
// compositor on.
enum class WindowManager { kNone, kOpenbox, kXfwm4Compositing };

class XSession {
 public:
  // nullptr with `*why` set when the server (or the window manager) does not come up.
  static std::unique_ptr<XSession> start(WindowManager window_manager, std::string* why);
  // `window_manager`: openbox, else none.
  static std::unique_ptr<XSession> start(bool window_manager, std::string* why);
  ~XSession();

  const std::string& display_name() const { return name_; }
  std::vector<std::string> env() const { return {"DISPLAY=" + name_}; }
  Display* display() const { return display_; }

  // _NET_ACTIVE_WINDOW with a window manager, else the input focus.
  Window active_window();
  bool wait_for_active(Window window, milliseconds timeout);
  // The window that holds the input focus itself, and the wait until `window` does.
  Window input_focus();
  bool wait_for_focus(Window window, milliseconds timeout);
  void warp_pointer(Window window, int x, int y);
  bool is_mapped(Window window);
  // Another window manager takes over the running session's screen; false with `*why` set when
  // it does not come up.
  bool replace_window_manager(WindowManager window_manager, std::string* why);
  // Whether a compositing manager runs on the screen.
  bool compositing() const;

 private:
  XSession() = default;
  bool run_window_manager(WindowManager wm, std::chrono::steady_clock::time_point deadline,
                          std::string* why);
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> window_manager_;
  std::string name_;
  Display* display_ = nullptr;
  bool has_wm_ = false;
};

// The ids a paste_target prints in its "ready" line.
struct TargetWindows {
  Window top = 0;
  Window child = 0;
};
std::optional<TargetWindows> parse_ready_line(const std::string& line);

}  // namespace talvero::fernhand_e2e
