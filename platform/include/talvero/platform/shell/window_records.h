// WindowRecords: windows kept as plain records (visible, minimised, focused, position, size,
// always on top), for the backends whose windows are not drawn by a windowing system of their
// own: the web backend and the fake.
//
// Windows are created hidden at their configured logical size, centred on the first monitor or
// at their configured position; sizes keep the configured minimum; logical values become physical
// with the scale factor of the monitor that holds the window's centre (else the first monitor's,
// else 1). At most one window has the focus; hiding or minimising a window takes it away. Changes
// of focus, position and size are reported to the observer, outside the records' lock. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/platform/shell/types.h"
#include "talvero/platform/shell/window.h"

namespace talvero::platform::shell {

class WindowRecords {
 public:
  using Monitors = std::function<std::vector<Monitor>()>;
  using Observer = std::function<void(const std::string& label, const WindowEvent& event)>;

  WindowRecords(Monitors monitors, Observer observer);

  void create(const std::vector<WindowConfig>& windows);
  // Removes the window; false when there was none.
  bool remove(std::string_view label);

  bool has(std::string_view label) const;
  std::vector<std::string> labels() const;  // in creation order

  ShellStatus show(std::string_view label);
  ShellStatus hide(std::string_view label);
  ShellStatus set_focus(std::string_view label);
  ShellStatus minimize(std::string_view label);
  ShellStatus unminimize(std::string_view label);
  ShellStatus set_always_on_top(std::string_view label, bool on);
  ShellStatus set_position(std::string_view label, PhysicalPosition position);
  ShellStatus set_position(std::string_view label, LogicalPosition position);
  ShellStatus set_size(std::string_view label, LogicalSize size);
  Result<WindowState, ShellError> state(std::string_view label) const;
  Result<double, ShellError> scale_factor(std::string_view label) const;

 private:
  struct Record {
    std::string label;
    WindowConfig config;
    WindowState state;
  };
  using Events = std::vector<std::pair<std::string, WindowEvent>>;

  Record* find(std::string_view label);
  const Record* find(std::string_view label) const;
  double scale_of(const WindowState& s, const std::vector<Monitor>& monitors) const;
  void drop_focus(Record& r, Events& events);
  ShellStatus change(std::string_view label, const std::function<void(Record&, Events&)>& fn);

  Monitors monitors_;
  Observer observer_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace talvero::platform::shell
