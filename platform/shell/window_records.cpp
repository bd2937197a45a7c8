/*
 * Keeps a record of each window's state in memory and reports focus, position and size changes to
 * an observer. Changes to an existing record go through one function that finds it and edits it
 * under the mutex, then delivers the collected events once the mutex is free. Positions and sizes
 * are held in physical pixels; logical values are converted with the scale of the monitor under
 * the window's centre. The monitor list is fetched before the mutex is taken, so that callback
 * never runs under the lock.
 */
#include "talvero/platform/shell/window_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "talvero/platform/shell/backend.h"

namespace talvero::platform::shell {

namespace {

// Converting a NaN or out-of-range double to an integer is undefined behaviour, so NaN becomes 0
// and the rest is clamped before the cast. Halves round away from zero: 2.5 gives 3 and -2.5 gives
// -3.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// As above for sizes: anything negative becomes 0, as an extent cannot be less.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  v = std::round(v);
  if (v >= std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// The right and bottom edges are excluded, so of two adjoining monitors only one holds a point:
// with x 0 and width 2880, x 2879 is inside and 2880 belongs to the neighbour. The sums are 64-bit
// so that a large position plus a size cannot overflow.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.position.x && x < std::int64_t{m.position.x} + m.size.width && y >= m.position.y &&
         y < std::int64_t{m.position.y} + m.size.height;
}

WindowEvent event_of(WindowEvent::Kind kind) {
  WindowEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

WindowRecords::WindowRecords(Monitors monitors, Observer observer)
    : monitors_(std::move(monitors)), observer_(std::move(observer)) {}

// Decides by the window's centre, so a window across two monitors takes the scale of the one
// holding its middle: at x 3000 and 78 wide, the centre is 3039. A centre outside every monitor
// falls back to the first one, and an empty list to 1.0. The caller holds mu_ while the state is
// read.
double WindowRecords::scale_of(const WindowState& s, const std::vector<Monitor>& monitors) const {
  std::int64_t cx = std::int64_t{s.position.x} + s.size.width / 2;
  std::int64_t cy = std::int64_t{s.position.y} + s.size.height / 2;
  for (const auto& m : monitors) {
    if (contains(m, cx, cy)) return m.scale_factor;
  }
  return monitors.empty() ? 1.0 : monitors.front().scale_factor;
}

void WindowRecords::create(const std::vector<WindowConfig>& windows) {
  auto monitors = monitors_();
  Monitor first;
  // This size serves for centring only when no monitor is reported.
  first.size = {1920, 1080};
  if (!monitors.empty()) first = monitors.front();
  double scale = first.scale_factor;
  std::lock_guard lock(mu_);
  // Labels have to be unique, since lookups and removal act on the first match. No events are sent
  // for new records.
  for (const auto& config : windows) {
    Record r{config.label, config, {}};
    r.state.always_on_top = config.always_on_top;
    r.state.size = {to_u32(config.size.width * scale), to_u32(config.size.height * scale)};
    // The extents are made signed before subtracting, so a window larger than the monitor gets a
    // negative offset instead of a wrapped unsigned one. On a monitor 2880 wide at x 0, a window
    // of 1770 lands at 555 and one of 3000 at -60.
    if (config.centered) {
      r.state.position = {first.position.x + (static_cast<std::int32_t>(first.size.width) -
                                              static_cast<std::int32_t>(r.state.size.width)) /
                                                 2,
                          first.position.y + (static_cast<std::int32_t>(first.size.height) -
                                              static_cast<std::int32_t>(r.state.size.height)) /
                                                 2};
    } else {
      r.state.position = {to_i32(config.position.x * scale), to_i32(config.position.y * scale)};
    }
    records_.push_back(std::move(r));
  }
}

// Returns false for an unknown label. Removing a focused window sends no focus event.
bool WindowRecords::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->label == label) {
      records_.erase(it);
      return true;
    }
  }
  return false;
}

// Call with mu_ held, and do not keep the pointer past the lock, since create and remove alter
// records_.
WindowRecords::Record* WindowRecords::find(std::string_view label) {
  for (auto& r : records_) {
    if (r.label == label) return &r;
  }
  return nullptr;
}

const WindowRecords::Record* WindowRecords::find(std::string_view label) const {
  for (const auto& r : records_) {
    if (r.label == label) return &r;
  }
  return nullptr;
}

bool WindowRecords::has(std::string_view label) const {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

std::vector<std::string> WindowRecords::labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.label);
  return out;
}

// Does nothing for an unfocused record, so the observer hears of a loss only after a gain. The
// event is just queued here; change delivers it.
void WindowRecords::drop_focus(Record& r, Events& events) {
  if (!r.state.focused) return;
  r.state.focused = false;
  WindowEvent e = event_of(WindowEvent::Kind::kFocused);
  e.focused = false;
  events.emplace_back(r.label, e);
}

// fn runs with mu_ held, so it may touch other records directly but must queue its events rather
// than call the observer. An unknown label returns an error before fn runs.
ShellStatus WindowRecords::change(std::string_view label,
                                  const std::function<void(Record&, Events&)>& fn) {
  Events events;
  {
    std::lock_guard lock(mu_);
    Record* r = find(label);
    if (!r) return err(window_not_found(label));
    fn(*r, events);
  }
  // The lock is released by now, so an observer may call back into this object, for example to
  // read the state, without deadlocking. Events of one change arrive in the order they were
  // queued.
  if (observer_) {
    for (const auto& [l, e] : events) observer_(l, e);
  }
  return Unit{};
}

ShellStatus WindowRecords::show(std::string_view label) {
  return change(label, [](Record& r, Events&) { r.state.visible = true; });
}

ShellStatus WindowRecords::hide(std::string_view label) {
  return change(label, [this](Record& r, Events& events) {
    r.state.visible = false;
    drop_focus(r, events);
  });
}

ShellStatus WindowRecords::set_focus(std::string_view label) {
  return change(label, [this](Record& r, Events& events) {
    // Without this return, focusing the focused window would report a loss and a gain though
    // nothing changed.
    if (r.state.focused) return;
    // Every other record gives up focus first, which keeps at most one focused and puts the loss
    // before the gain in the event order.
    for (auto& other : records_) drop_focus(other, events);
    r.state.focused = true;
    WindowEvent e = event_of(WindowEvent::Kind::kFocused);
    e.focused = true;
    events.emplace_back(r.label, e);
  });
}

ShellStatus WindowRecords::minimize(std::string_view label) {
  return change(label, [this](Record& r, Events& events) {
    r.state.minimized = true;
    drop_focus(r, events);
  });
}

// Focus lost by minimizing is not given back here; that takes a set_focus.
ShellStatus WindowRecords::unminimize(std::string_view label) {
  return change(label, [](Record& r, Events&) { r.state.minimized = false; });
}

ShellStatus WindowRecords::set_always_on_top(std::string_view label, bool on) {
  return change(label, [on](Record& r, Events&) { r.state.always_on_top = on; });
}

ShellStatus WindowRecords::set_position(std::string_view label, PhysicalPosition position) {
  return change(label, [position](Record& r, Events& events) {
    // Setting the position a window already has sends no event.
    if (r.state.position == position) return;
    r.state.position = position;
    WindowEvent e = event_of(WindowEvent::Kind::kMoved);
    e.position = position;
    events.emplace_back(r.label, e);
  });
}

ShellStatus WindowRecords::set_position(std::string_view label, LogicalPosition position) {
  auto monitors = monitors_();
  double scale = 1.0;
  {
    // The lock covers only the lookup of the scale, because the physical overload takes it again.
    // If the window is removed in between, that second lookup reports it. The scale is that of the
    // monitor the window is on now, not of the one it is moving to.
    std::lock_guard lock(mu_);
    const Record* r = find(label);
    if (!r) return err(window_not_found(label));
    scale = scale_of(r->state, monitors);
  }
  return set_position(label,
                      PhysicalPosition{to_i32(position.x * scale), to_i32(position.y * scale)});
}

ShellStatus WindowRecords::set_size(std::string_view label, LogicalSize size) {
  auto monitors = monitors_();
  return change(label, [&](Record& r, Events& events) {
    double scale = scale_of(r.state, monitors);
    LogicalSize wanted = size;
    // The minimum is in logical units, so it is applied before scaling: with a minimum of 960 by
    // 640, a request for 100 by 700 becomes 960 by 700, which is 1440 by 1050 at scale 1.5.
    if (r.config.min_size) {
      wanted.width = std::max(wanted.width, r.config.min_size->width);
      wanted.height = std::max(wanted.height, r.config.min_size->height);
    }
    PhysicalSize physical{to_u32(wanted.width * scale), to_u32(wanted.height * scale)};
    // Compared after rounding, so a logical change too small to alter a pixel sends no event.
    if (r.state.size == physical) return;
    r.state.size = physical;
    WindowEvent e = event_of(WindowEvent::Kind::kResized);
    e.size = physical;
    events.emplace_back(r.label, e);
  });
}

Result<WindowState, ShellError> WindowRecords::state(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Record* r = find(label);
  if (!r) return err(window_not_found(label));
  // Returns a copy, which the caller can read after the lock is gone.
  return r->state;
}

Result<double, ShellError> WindowRecords::scale_factor(std::string_view label) const {
  auto monitors = monitors_();
  std::lock_guard lock(mu_);
  const Record* r = find(label);
  if (!r) return err(window_not_found(label));
  return scale_of(r->state, monitors);
}

}  // namespace talvero::platform::shell
