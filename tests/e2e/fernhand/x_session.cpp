/*
 * Runs the tests' child processes and gives each test an X server of its own. A Process forks a
 * program, collects its two pipes into buffers as a caller waits for a line or for the end, and is
 * killed and reaped when destroyed. XSession builds on it: start() launches Xvfb, learns the
 * display number through a pipe, opens a connection and then, if asked, runs a window manager. The
 * windows the tests look at are queried over that one connection. Waits work against a
 * steady-clock deadline, so the steps of one operation share a single time budget.
 */
#include "x_session.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace talvero::fernhand_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". A passed deadline thus
// still allows one look at what is ready.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Keyed by variable name, so an entry in `extra` replaces the inherited one instead of standing
// beside it: an inherited DISPLAY=:0 and an extra DISPLAY=:5 give just DISPLAY=:5.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// Reads what is there; false on EOF or error.
bool drain(int fd, std::string* into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted or empty read appends nothing but leaves the stream open; callers take false to
  // mean that no more will come.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Windows of the test's clients may vanish while it looks at them.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// openbox sets _NET_SUPPORTING_WM_CHECK early in its start-up. A MapRequest it reads before its
// main loop then sits in its Xlib queue, unhandled, until some other event wakes it: a client
// mapped in that stretch stays unmapped for good. So we map a window of our own and nudge
// openbox with property changes on the root window (which it watches) until that window is
// mapped; from then on openbox handles each request as it comes.
bool wait_until_window_manager_maps(Display* d, Clock::time_point deadline) {
  Window root = DefaultRootWindow(d);
  Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(d, probe, StructureNotifyMask);
  XMapWindow(d, probe);
  Atom nudge = XInternAtom(d, "_TALVERO_TEST_NUDGE", False);
  bool mapped = false;
  while (!mapped && Clock::now() < deadline) {
    // Even a write of zero elements makes the server send PropertyNotify, which is all the nudge
    // needs.
    XChangeProperty(d, root, nudge, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XFlush(d);
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // The wait is capped at 20 ms so that the nudge is repeated; a single one could itself be read
    // before the main loop runs.
    poll(&pfd, 1, std::min(remaining_ms(deadline), 20));
    XEvent event;
    while (XCheckTypedWindowEvent(d, probe, MapNotify, &event)) mapped = true;
  }
  XDestroyWindow(d, probe);
  XDeleteProperty(d, root, nudge);
  XSync(d, False);
  return mapped;
}

}  // namespace

// The argument and environment arrays are built before the fork, so the child only makes system
// calls before execve. They point into `argv` and `envs`, which must stay unchanged until then.
// The pipes are close-on-exec, but the copies dup2 makes on 1 and 2 are not, so the program
// inherits just those.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool capture) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (capture && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) return;
  std::vector<std::string> envs = merged_env(env);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const std::string& e : envs) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the child if the thread that forked it ends, so a crashed test leaves no
    // server or client behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(capture ? out_pipe[1] : null_fd, 1);
    dup2(capture ? err_pipe[1] : null_fd, 2);
    // execve does not search PATH, so argv[0] has to be a path to the program.
    execve(args[0], args.data(), env_ptrs.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. wait() reports a
    // program that could not be run as 127.
    _exit(127);
  }
  if (capture) {
    // While the parent held a write end, its own reads would never see EOF.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
}

Process::~Process() {
  kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Serves a line from the buffer before it polls; bytes after the newline stay for the next call or
// for read_to_eof(). On timeout or EOF it returns nothing, and an unfinished line stays in the
// buffer.
std::optional<std::string> Process::read_line(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::size_t end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    // stderr is read too, so a child that writes much there never blocks on a full pipe.
    pollfd pfds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(pfds, 2, remaining_ms(deadline)) <= 0) return std::nullopt;
    if (pfds[1].revents != 0 && !drain(err_fd_, &err_buffer_)) {
      ::close(err_fd_);
      // poll() skips a negative descriptor. Left in the set, a closed pipe would report a hang-up
      // on each pass and turn the loop into a busy one.
      err_fd_ = -1;
    }
    // Drops the oldest bytes, so the end of stderr is what remains.
    if (err_buffer_.size() > kKeptErrBytes)
      err_buffer_.erase(0, err_buffer_.size() - kKeptErrBytes);
    if (pfds[0].revents != 0 && !drain(out_fd_, &out_buffer_)) return std::nullopt;
  }
}

// Starts with what read_line() left in the buffers, then appends until both streams end. EOF comes
// only when each holder of a write end has closed it, including processes the child started. On a
// timeout it returns false, with the output so far in `out` and `err`.
bool Process::read_to_eof(std::string* out, std::string* err, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  *out = std::move(out_buffer_);
  out_buffer_.clear();
  *err = std::move(err_buffer_);
  err_buffer_.clear();
  bool out_open = out_fd_ >= 0;
  bool err_open = err_fd_ >= 0;
  while (out_open || err_open) {
    pollfd pfds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    int ready = poll(pfds, 2, remaining_ms(deadline));
    if (ready <= 0) return false;
    if (pfds[0].revents != 0) out_open = drain(out_fd_, out);
    if (pfds[1].revents != 0) err_open = drain(err_fd_, err);
  }
  return true;
}

// Polls with WNOHANG, at least once even for a zero timeout. A child can be reaped only once, so
// the code is kept for later calls.
std::optional<int> Process::wait(milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_code_ = 128 + SIGKILL;
}

// The timeout applies to reading and then again to waiting. If the output does not end in time,
// exit_code is -1 and the destructor of `process` kills the child.
RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     milliseconds timeout) {
  Process process(argv, env);
  RunResult result;
  bool eof = process.read_to_eof(&result.out, &result.err, timeout);
  std::optional<int> code = process.wait(eof ? timeout : milliseconds(0));
  result.exit_code = eof && code ? *code : -1;
  return result;
}

std::unique_ptr<XSession> XSession::start(bool window_manager, std::string* why) {
  return start(window_manager ? WindowManager::kOpenbox : WindowManager::kNone, why);
}

// On failure `why` is set and the session destroyed, which also stops whatever had been started.
std::unique_ptr<XSession> XSession::start(WindowManager window_manager, std::string* why) {
  std::unique_ptr<XSession> session(new XSession());
  int display_pipe[2];
  // Plain pipe(), without close-on-exec: Xvfb must inherit the write end under the same number it
  // is given in its arguments.
  if (pipe(display_pipe) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  // Xvfb writes the display it chose to this fd once it accepts connections.
  std::string fd_arg = std::to_string(display_pipe[1]);
  session->server_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd_arg, "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{}, false);
  // With this copy closed, an Xvfb that dies early gives EOF, and the loop below ends at once
  // instead of after 10 seconds.
  close(display_pipe[1]);
  std::string number;
  auto deadline = Clock::now() + milliseconds(10000);
  // The number may arrive in pieces, so only the newline shows it is complete: "12\n" becomes
  // ":12".
  while (number.find('\n') == std::string::npos) {
    pollfd pfd{display_pipe[0], POLLIN, 0};
    if (poll(&pfd, 1, remaining_ms(deadline)) <= 0 || !drain(display_pipe[0], &number)) break;
  }
  close(display_pipe[0]);
  if (number.find('\n') == std::string::npos) {
    *why = "Xvfb did not start";
    return nullptr;
  }
  std::string name(1, ':');
  name.append(number, 0, number.find('\n'));
  session->name_ = std::move(name);
  // Applies to the whole process; Xlib's default handler would end it on the first error.
  XSetErrorHandler(ignore_x_error);
  session->display_ = XOpenDisplay(session->name_.c_str());
  if (session->display_ == nullptr) {
    *why = "cannot open " + session->name_;
    return nullptr;
  }
  if (window_manager != WindowManager::kNone) {
    auto deadline = Clock::now() + milliseconds(10000);
    if (!session->run_window_manager(window_manager, deadline, why)) return nullptr;
  }
  return session;
}

// A window the root's property `name` names; None when it names none.
static Window root_window_property(Display* d, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False, XA_WINDOW,
                     &type, &format, &count, &after, &data);
  // Xlib returns 32-bit property items as longs, the size of a Window, so the cast also holds on
  // 64-bit systems.
  Window window = count == 1 && data != nullptr ? *reinterpret_cast<Window*>(data) : None;
  if (data != nullptr) XFree(data);
  return window;
}

// The owner of _NET_WM_CM_S0, which a compositing manager holds; None without one.
static Window compositor_of(Display* d) {
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False));
}

bool XSession::run_window_manager(WindowManager wm, Clock::time_point deadline, std::string* why) {
  const bool xfwm4 = wm == WindowManager::kXfwm4Compositing;
  const std::string program = xfwm4 ? "/usr/bin/xfwm4" : "/usr/bin/openbox";
  const std::string name = xfwm4 ? "xfwm4" : "openbox";
  if (access(program.c_str(), X_OK) != 0) {
    *why = name + " is not installed";
    return false;
  }
  auto supporting = [&] { return root_window_property(display_, "_NET_SUPPORTING_WM_CHECK"); };
  // During a replacement the old manager's window may still be named here, so the loop below waits
  // for a different one.
  const Window before = window_manager_ ? supporting() : None;
  // xfwm4 reads its settings over a session bus (its xfconf) and ends without one: it gets a bus
  // of its own, and no user settings.
  std::vector<std::string> argv =
      xfwm4 ? std::vector<std::string>{"/usr/bin/dbus-run-session",
                                       "--",
                                       program,
                                       "--compositor=on",
                                       "--vblank=off",
                                       "--sm-client-disable",
                                       "--replace"}
            : std::vector<std::string>{program, "--sm-disable", "--replace"};
  std::vector<std::string> wm_env = env();
  if (xfwm4) {
    wm_env.insert(wm_env.end(), {"NO_AT_BRIDGE=1", "XDG_CONFIG_HOME=/nonexistent/talvero-test"});
  }
  // The one it replaces ends by itself once the new one holds the screen.
  auto previous = std::move(window_manager_);
  // The old Process is held in `previous`, as assigning over it would kill it. It gets until the
  // deadline to end and is killed when `previous` goes out of scope.
  window_manager_ = std::make_unique<Process>(argv, wm_env, false);
  while (true) {
    Window w = supporting();
    // A compositing manager composites once it holds its selection.
    if (w != None && w != before && (!xfwm4 || compositor_of(display_) != None)) break;
    if (Clock::now() > deadline) {
      *why = name + " did not start";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (previous) previous->wait(milliseconds(remaining_ms(deadline)));
  if (!wait_until_window_manager_maps(display_, deadline)) {
    *why = name + " does not map windows";
    return false;
  }
  has_wm_ = true;
  return true;
}

bool XSession::replace_window_manager(WindowManager wm, std::string* why) {
  return run_window_manager(wm, Clock::now() + milliseconds(10000), why);
}

bool XSession::compositing() const { return compositor_of(display_) != None; }

XSession::~XSession() {
  // The connection closes while the server still runs, since Xlib ends the process when it finds
  // its connection broken.
  if (display_ != nullptr) XCloseDisplay(display_);
  window_manager_.reset();
  server_.reset();
}

// With a window manager its own record of the active window counts; without one, the input focus
// stands in.
Window XSession::active_window() {
  if (has_wm_) {
    return root_window_property(display_, "_NET_ACTIVE_WINDOW");
  }
  return input_focus();
}

Window XSession::input_focus() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

namespace {
// Reads before checking the time, so a state already reached succeeds even with a zero timeout.
template <typename Read>
bool wait_until_equal(Read read, Window window, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (read() != window) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}
}  // namespace

bool XSession::wait_for_active(Window window, milliseconds timeout) {
  return wait_until_equal([this] { return active_window(); }, window, timeout);
}

bool XSession::wait_for_focus(Window window, milliseconds timeout) {
  return wait_until_equal([this] { return input_focus(); }, window, timeout);
}

void XSession::warp_pointer(Window window, int x, int y) {
  XWarpPointer(display_, None, window, 0, 0, 0, 0, x, y);
  // Waits until the server has handled the move, so clients on other connections see the new
  // position.
  XSync(display_, False);
}

// IsViewable also requires each ancestor to be mapped. A window that has vanished counts as not
// mapped.
bool XSession::is_mapped(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// Matches the decimal ids paste_target prints; another line, such as "grab failed 1", gives
// nullopt.
std::optional<TargetWindows> parse_ready_line(const std::string& line) {
  unsigned long top = 0, child = 0;
  if (std::sscanf(line.c_str(), "ready top=%lu child=%lu", &top, &child) != 2) return std::nullopt;
  return TargetWindows{top, child};
}

}  // namespace talvero::fernhand_e2e
