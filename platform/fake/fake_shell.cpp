/*
 * Replaces the windowing system with in-memory records so that shell code can be tested without a
 * display. FakeShell is the test's side and FakeBackend the application's side; both work on one
 * shared State. Calls from the application are checked against injected failures and then change
 * the window records or the state, while the test reads the results and plays the user by calling
 * the BackendHost. The host is known only between the backend's start and shutdown, and outside
 * that span user actions do nothing. Posted tasks wait until the loop is run, by run_loop or by
 * the test's run_pending.
 */
#include "talvero/platform/fake_shell.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "talvero/platform/shell/task_loop.h"
#include "talvero/platform/shell/window_records.h"

namespace talvero::platform::shell {

// Shared by FakeShell and every backend it hands out, so it lives until the last of them is gone.
// `mu` is not recursive and the helpers below lock it themselves, so none of them may be called
// while it is held.
struct FakeShell::State {
  mutable std::mutex mu;
  std::vector<Monitor> monitors{
      Monitor{std::string("fake-0"), {1920, 1080}, {0, 0}, {0, 0}, {1920, 1080}, 1.0}};
  CursorPosition cursor;
  std::map<std::string, std::map<std::string, std::string>> failures;  // op -> label -> text
  std::vector<std::string> calls;
  std::vector<RecordedEvent> events;
  std::optional<RecordedTray> tray;
  bool tray_connected = true;
  bool started = false;
  bool shut_down = false;
  BackendHost* host = nullptr;
  TaskLoop loop;
  // Both callbacks lock `mu`, so the records must not be called with it held. They also capture
  // `this`, which ties them to this State's address.
  WindowRecords records{[this] { return monitor_list(); },
                        [this](const std::string& label, const WindowEvent& e) {
                          if (BackendHost* h = current_host()) h->window_event(label, e);
                        }};

  std::vector<Monitor> monitor_list() const {
    std::lock_guard lock(mu);
    return monitors;
  }
  // Returns a copy of the pointer so that callers reach the host with `mu` released; a host that
  // calls back into the backend would otherwise deadlock.
  BackendHost* current_host() const {
    std::lock_guard lock(mu);
    return host;
  }
  std::optional<ShellError> failure(std::string_view op, std::string_view label) const {
    std::lock_guard lock(mu);
    auto it = failures.find(std::string(op));
    if (it == failures.end()) return std::nullopt;
    // A failure set for this label wins over one set for the empty label, which applies to every
    // window. With "show" failing for "" as "a" and for "main" as "b", showing "main" gives "b"
    // and showing any other window gives "a".
    for (const auto& key : {std::string(label), std::string()}) {
      auto f = it->second.find(key);
      if (f != it->second.end()) return ShellError{f->second};
    }
    return std::nullopt;
  }
  void record(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  // Runs a window operation unless it is set to fail, and records it when it succeeded.
  ShellStatus op(std::string_view name, std::string_view label, const std::string& detail,
                 const std::function<ShellStatus()>& fn) {
    // An injected failure returns before `fn` runs, so the window records stay untouched and
    // nothing is added to `calls`.
    if (auto f = failure(name, label)) return err(*f);
    auto done = fn();
    // The detail is set off by a space only when there is one: "show main", but "set_always_on_top
    // main true".
    if (done) record(fmt::format("{} {}{}", name, label, detail.empty() ? "" : " " + detail));
    return done;
  }
  // The reading counterpart of `op`: it honours injected failures but leaves no line in `calls`,
  // so tests that compare calls see only changes.
  template <typename T>
  Result<T, ShellError> query(std::string_view name, std::string_view label,
                              const std::function<Result<T, ShellError>()>& fn) const {
    if (auto f = failure(name, label)) return err(*f);
    return fn();
  }
};

namespace {

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeShell::State> s) : s_(std::move(s)) {}

  ShellStatus start(BackendHost& host) override {
    {
      // The host is stored before the windows are created, so an event raised during creation
      // already reaches it. The lock ends before `create` because the records' callbacks take it
      // again.
      std::lock_guard lock(s_->mu);
      s_->host = &host;
      s_->started = true;
    }
    s_->records.create(host.config().windows);
    return Unit{};
  }
  void run_loop() override { s_->loop.run_until_quit(); }
  void post(std::function<void()> task) override { s_->loop.post(std::move(task)); }
  void quit() override { s_->loop.quit(); }
  void shutdown() override {
    // After this the host pointer is gone: later window events are dropped and invoke_async
    // answers with nullopt. `started` stays true.
    s_->loop.close();
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
    s_->host = nullptr;
  }
  bool is_own_origin(std::string_view origin) const override {
    return origin == FakeShell::kOwnOrigin;
  }

  bool has_window(std::string_view label) const override { return s_->records.has(label); }
  std::vector<std::string> window_labels() const override { return s_->records.labels(); }

  ShellStatus show(std::string_view l) override {
    return s_->op("show", l, "", [&] { return s_->records.show(l); });
  }
  ShellStatus hide(std::string_view l) override {
    return s_->op("hide", l, "", [&] { return s_->records.hide(l); });
  }
  ShellStatus set_focus(std::string_view l) override {
    return s_->op("set_focus", l, "", [&] { return s_->records.set_focus(l); });
  }
  ShellStatus minimize(std::string_view l) override {
    return s_->op("minimize", l, "", [&] { return s_->records.minimize(l); });
  }
  ShellStatus unminimize(std::string_view l) override {
    return s_->op("unminimize", l, "", [&] { return s_->records.unminimize(l); });
  }
  ShellStatus start_dragging(std::string_view l) override {
    return s_->op("start_dragging", l, "", [&]() -> ShellStatus {
      // The records keep no dragging state, so the only thing left to check is that the window
      // exists.
      if (!s_->records.has(l)) return err(window_not_found(l));
      return Unit{};
    });
  }
  ShellStatus set_always_on_top(std::string_view l, bool on) override {
    return s_->op("set_always_on_top", l, on ? "true" : "false",
                  [&] { return s_->records.set_always_on_top(l, on); });
  }
  ShellStatus set_position(std::string_view l, PhysicalPosition p) override {
    return s_->op("set_position", l, fmt::format("{},{}", p.x, p.y),
                  [&] { return s_->records.set_position(l, p); });
  }
  ShellStatus set_position(std::string_view l, LogicalPosition p) override {
    // The "logical" prefix tells this overload apart from the physical one in `calls`, as both
    // share the operation name and therefore the same injected failure.
    return s_->op("set_position", l, fmt::format("logical {},{}", p.x, p.y),
                  [&] { return s_->records.set_position(l, p); });
  }
  ShellStatus set_size(std::string_view l, LogicalSize size) override {
    return s_->op("set_size", l, fmt::format("{}x{}", size.width, size.height),
                  [&] { return s_->records.set_size(l, size); });
  }

  // The name to give `fail` is "state" here, not the method's name.
  Result<WindowState, ShellError> window_state(std::string_view l) const override {
    return s_->query<WindowState>("state", l, [&] { return s_->records.state(l); });
  }
  Result<bool, ShellError> is_visible(std::string_view l) const override {
    // The qualified call runs the base class's version; an unqualified one would come back to this
    // override and recurse without end.
    return s_->query<bool>("is_visible", l, [&] { return Backend::is_visible(l); });
  }
  Result<bool, ShellError> is_minimized(std::string_view l) const override {
    return s_->query<bool>("is_minimized", l, [&] { return Backend::is_minimized(l); });
  }
  Result<bool, ShellError> is_focused(std::string_view l) const override {
    return s_->query<bool>("is_focused", l, [&] { return Backend::is_focused(l); });
  }
  Result<PhysicalPosition, ShellError> outer_position(std::string_view l) const override {
    return s_->query<PhysicalPosition>("outer_position", l,
                                       [&] { return Backend::outer_position(l); });
  }
  Result<PhysicalSize, ShellError> outer_size(std::string_view l) const override {
    return s_->query<PhysicalSize>("outer_size", l, [&] { return Backend::outer_size(l); });
  }
  Result<double, ShellError> scale_factor(std::string_view l) const override {
    return s_->query<double>("scale_factor", l, [&] { return s_->records.scale_factor(l); });
  }
  Result<std::int64_t, ShellError> native_handle(std::string_view l) const override {
    return s_->query<std::int64_t>("native_handle", l, [&]() -> Result<std::int64_t, ShellError> {
      auto labels = s_->records.labels();
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // Handles are made up from the position in labels(), so the third label gets 0x1002. A
        // window's handle can change once an earlier one is removed.
        if (labels[i] == l) return static_cast<std::int64_t>(0x1000 + i);
      }
      return err(window_not_found(l));
    });
  }

  Result<std::vector<Monitor>, ShellError> available_monitors() const override {
    // Fails under the name "monitors" with an empty label, since no window is involved;
    // cursor_position does the same with "cursor".
    return s_->query<std::vector<Monitor>>("monitors", "", [&] { return s_->monitor_list(); });
  }
  Result<CursorPosition, ShellError> cursor_position() const override {
    return s_->query<CursorPosition>("cursor", "", [&]() -> Result<CursorPosition, ShellError> {
      std::lock_guard lock(s_->mu);
      return s_->cursor;
    });
  }

  ShellStatus deliver_event(std::string_view event, const Json& payload) override {
    // Asked before the lock is taken, because `failure` locks the same mutex. Delivered events go
    // to `events`, not to `calls`, and "emit" is the name that makes them fail.
    if (auto f = s_->failure("emit", "")) return err(*f);
    std::lock_guard lock(s_->mu);
    s_->events.push_back({std::string(event), payload});
    return Unit{};
  }

  ShellStatus create_tray(const TrayConfig& tray) override {
    if (auto f = s_->failure("tray", "")) return err(*f);
    {
      std::lock_guard lock(s_->mu);
      // A second tray replaces the first, whereas an injected "tray" failure leaves the earlier
      // one in place. The lock has its own block because `record` takes it again.
      s_->tray = RecordedTray{tray.id, tray.tooltip, tray.icon, tray.menu, tray.menu_on_left_click};
    }
    s_->record("create_tray " + tray.id);
    return Unit{};
  }
  bool tray_connected() const override {
    std::lock_guard lock(s_->mu);
    return s_->tray_connected;
  }

 private:
  std::shared_ptr<FakeShell::State> s_;
};

}  // namespace

FakeShell::FakeShell() : state_(std::make_shared<State>()) {}
FakeShell::~FakeShell() = default;

// Each call makes a new backend over the same state, so what the application does through it is
// visible to the test here.
std::unique_ptr<Backend> FakeShell::backend() { return std::make_unique<FakeBackend>(state_); }

void FakeShell::run_pending() { state_->loop.run_pending(); }

std::future<std::optional<InvokeAnswer>> FakeShell::invoke_async(
    std::string window, std::string command, Json args, std::optional<std::string> origin) {
  // Held by a shared pointer so that the callback can be copied and can still set the answer after
  // this function has returned.
  auto promise = std::make_shared<std::promise<std::optional<InvokeAnswer>>>();
  auto answer = promise->get_future();
  BackendHost* host = state_->current_host();
  if (!host) {
    // Without a host nobody would ever answer, so the future is made ready at once instead of
    // leaving the caller waiting.
    promise->set_value(std::nullopt);
    return answer;
  }
  // The answer may come from a task posted to the loop; a caller of invoke_async then has to run
  // the loop before the future becomes ready.
  host->invoke(
      InvokeRequest{std::move(window), std::move(command), std::move(args), std::move(origin)},
      [promise](std::optional<InvokeAnswer> a) {
        if (a) a = made(std::move(*a));
        promise->set_value(std::move(a));
      });
  return answer;
}

std::optional<InvokeAnswer> FakeShell::invoke(std::string window, std::string command, Json args,
                                              std::optional<std::string> origin) {
  auto answer =
      invoke_async(std::move(window), std::move(command), std::move(args), std::move(origin));
  run_pending();
  // The zero timeout only tests for readiness, so a command that is still working gives nullopt
  // instead of a hang. The same value also means that there was no host or that the host gave no
  // answer.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

void FakeShell::click_tray_item(const std::string& item_id) {
  if (BackendHost* host = state_->current_host()) host->tray_menu_event(item_id);
}

void FakeShell::tray_icon_event(const TrayIconEvent& event) {
  if (BackendHost* host = state_->current_host()) host->tray_icon_event(event);
}

void FakeShell::tray_setup_failed(const std::string& message) {
  if (BackendHost* host = state_->current_host()) host->tray_setup_failed(ShellError{message});
}

bool FakeShell::request_close(const std::string& label) {
  BackendHost* host = state_->current_host();
  if (!host || !state_->records.has(label)) return false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::kCloseRequested;
  // True means the host held the close back and the window stays. Otherwise the window is removed
  // here and the result is false, as it is for an unknown label or a missing host.
  if (host->window_event(label, e)) return true;
  state_->records.remove(label);
  return false;
}

void FakeShell::fail(std::string op, std::string message, std::string label) {
  std::lock_guard lock(state_->mu);
  // A second message for the same operation and label replaces the first, and it applies to every
  // matching call until clear_failures.
  state_->failures[std::move(op)][std::move(label)] = std::move(message);
}

void FakeShell::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_->mu);
  // The records fetch the list through monitor_list whenever they need it, so the change applies
  // from their next look; no event is sent from here.
  state_->monitors = std::move(monitors);
}

void FakeShell::set_cursor(CursorPosition cursor) {
  std::lock_guard lock(state_->mu);
  state_->cursor = cursor;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void FakeShell::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

std::vector<RecordedEvent> FakeShell::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

void FakeShell::set_tray_connected(bool connected) {
  std::lock_guard lock(state_->mu);
  state_->tray_connected = connected;
}

std::optional<RecordedTray> FakeShell::tray() const {
  std::lock_guard lock(state_->mu);
  return state_->tray;
}

Result<WindowState, ShellError> FakeShell::window(const std::string& label) const {
  // Reads the records directly, so a test can still inspect a window while "state" is set to fail
  // for the application.
  return state_->records.state(label);
}

bool FakeShell::started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

bool FakeShell::shut_down() const {
  std::lock_guard lock(state_->mu);
  return state_->shut_down;
}

// Asks the loop itself, so it reports a requested quit separately from shut_down, which turns true
// only once the backend's shutdown has run.
bool FakeShell::quit_requested() const { return state_->loop.quit_requested(); }

}  // namespace talvero::platform::shell
