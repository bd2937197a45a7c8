// FakeShell: an in-memory shell backend for unit tests that records everything.
//
// A test keeps the FakeShell and hands `backend()` to the builder. Windows are WindowRecords;
// monitors and the cursor are what the test sets (one 1920x1080 monitor at scale 1 and the
// cursor at (0, 0) by default); events, tray and calls are recorded. Page calls go through the
// real core: `invoke` posts one and runs the queued tasks on the test's thread. Any operation
// can be made to fail. Thread-safe.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/platform/shell/backend.h"

namespace talvero::platform::shell {

struct RecordedEvent {
  std::string event;
  Json payload;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// What the fake kept of the tray (its handlers stay with the core).
struct RecordedTray {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
};

class FakeShell {
 public:
  // The pages' own origin as this fake reports it.
  static constexpr std::string_view kOwnOrigin = "talvero://localhost";

  FakeShell();
  ~FakeShell();

  // The backend to build with; call once.
  std::unique_ptr<Backend> backend();

  // Runs the queued event-loop tasks (and those they queue) on the calling thread.
  void run_pending();
  // A page call; the answer arrives when the handler answers (nullopt: dropped unanswered).
  std::future<std::optional<InvokeAnswer>> invoke_async(
      std::string window, std::string command, Json args = Json::object(),
      std::optional<std::string> origin = std::string(kOwnOrigin));
  // invoke_async, then run_pending; nullopt when no answer came during that.
  std::optional<InvokeAnswer> invoke(std::string window, std::string command,
                                     Json args = Json::object(),
                                     std::optional<std::string> origin = std::string(kOwnOrigin));
  void click_tray_item(const std::string& item_id);
  void tray_icon_event(const TrayIconEvent& event);
  // The tray's setup failing after `create_tray` answered, as a desktop's may.
  void tray_setup_failed(const std::string& message);
  // A close request as the window's close button makes it; true when the window stays. An
  // unprevented close removes the window.
  bool request_close(const std::string& label);

  // Operations, by name as in the backend ("show", "hide", "set_focus", "minimize",
  // "unminimize", "start_dragging", "set_always_on_top", "set_position", "set_size",
  // "is_visible", "is_minimized", "is_focused", "outer_position", "outer_size", "state",
  // "scale_factor", "native_handle", "monitors", "cursor", "emit", "tray"), fail with `message`
  // from now on; an empty label means every window.
  void fail(std::string op, std::string message, std::string label = "");
  void clear_failures();

  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor(CursorPosition cursor);
  // Whether a tray host shows the icon (true by default).
  void set_tray_connected(bool connected);

  // Successful window operations and tray creation, as "op label" lines (with arguments:
  // "set_position main 10,20", "set_size overlay 52x34", "set_always_on_top overlay true").
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<RecordedEvent> events() const;
  std::optional<RecordedTray> tray() const;
  Result<WindowState, ShellError> window(const std::string& label) const;
  bool started() const;
  bool shut_down() const;
  bool quit_requested() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvero::platform::shell
