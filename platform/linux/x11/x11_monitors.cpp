/*
 * Answers monitor and cursor queries over one X connection, opened in the constructor and closed
 * in the destructor. A monitor query takes the RandR list, puts one monitor the size of the
 * default screen in its place when that list is empty, then trims each entry to the work area.
 * Both queries hold the mutex throughout because they share the connection.
 */
#include "x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace talvero::platform::shell::x11 {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

Monitor fallback_monitor() {
  return Monitor{std::string("virtual-0"), {1920, 1080}, {0, 0}, {0, 0}, {1920, 1080}, 1.0};
}

// The first desktop's work area, when a window manager publishes one.
std::optional<std::array<long, 4>> work_area(Display* d) {
  // With True the atom is only looked up, so None means nobody has interned the name and no such
  // property can exist.
  Atom prop = XInternAtom(d, "_NET_WORKAREA", True);
  if (prop == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 4, False, XA_CARDINAL, &type,
                              &format, &count, &after, &data);
  std::optional<std::array<long, 4>> out;
  if (rc == Success && data && format == 32 && count >= 4) {
    // Xlib returns format 32 items as C longs, which take 8 bytes each on 64-bit Linux, so reading
    // them as 32-bit integers would misplace the values.
    const long* v = reinterpret_cast<const long*>(data);
    out = std::array<long, 4>{v[0], v[1], v[2], v[3]};
  }
  if (data) XFree(data);
  return out;
}

// The monitor's bounds intersected with the work area.
void clip_work_area(Monitor& m, const std::optional<std::array<long, 4>>& area) {
  m.work_area_position = m.position;
  m.work_area_size = m.size;
  if (!area) return;
  // For example, a 1920x1080 monitor at (1920, 0) and an area of 0, 27, 3840, 1053 give left 1920,
  // top 27, right 3840 and bottom 1080, so the work area is 1920x1053.
  long left = std::max<long>(m.position.x, (*area)[0]);
  long top = std::max<long>(m.position.y, (*area)[1]);
  long right =
      std::min<long>(m.position.x + static_cast<long>(m.size.width), (*area)[0] + (*area)[2]);
  long bottom =
      std::min<long>(m.position.y + static_cast<long>(m.size.height), (*area)[1] + (*area)[3]);
  // Without an overlap the full bounds set above stay, and no negative difference is cast to an
  // unsigned size.
  if (right <= left || bottom <= top) return;
  m.work_area_position = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
  m.work_area_size = {static_cast<std::uint32_t>(right - left),
                      static_cast<std::uint32_t>(bottom - top)};
}

std::vector<Monitor> randr_monitors(Display* d) {
  std::vector<Monitor> out;
  int event_base, error_base, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5; an older server gives an empty list, which the caller
  // replaces.
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return out;
  }
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (!list) return out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = list[i];
    if (info.width <= 0 || info.height <= 0) continue;
    Monitor m;
    // The None check comes first because asking the server for atom 0 is a protocol error.
    if (char* name = info.name != None ? XGetAtomName(d, info.name) : nullptr) {
      m.name = std::string(name);
      XFree(name);
    }
    m.position = {info.x, info.y};
    m.size = {static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height)};
    if (info.primary) {
      out.insert(out.begin(), m);
    } else {
      out.push_back(m);
    }
  }
  XRRFreeMonitors(list);
  return out;
}

}  // namespace

MonitorSource::MonitorSource(bool use_display) {
  const char* name = std::getenv("DISPLAY");
  // An unset or empty DISPLAY and a failed open all leave display_ null, which the queries test.
  if (use_display && name && *name) display_ = XOpenDisplay(name);
}

MonitorSource::~MonitorSource() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::vector<Monitor> MonitorSource::monitors() const {
  std::lock_guard lock(mu_);
  if (!display_) return {fallback_monitor()};
  Display* d = dpy(display_);
  std::vector<Monitor> out = randr_monitors(d);
  if (out.empty()) {
    Monitor whole;
    whole.name = "screen-0";
    whole.size = {static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                  static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
    out.push_back(whole);
  }
  auto area = work_area(d);
  for (auto& m : out) clip_work_area(m, area);
  return out;
}

CursorPosition MonitorSource::cursor() const {
  std::lock_guard lock(mu_);
  if (!display_) return {};
  Display* d = dpy(display_);
  ::Window root_return, child;
  int root_x = 0, root_y = 0, win_x, win_y;
  unsigned int mask;
  // This is False when the pointer is on another screen.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x,
                     &win_y, &mask)) {
    return {};
  }
  return {static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace talvero::platform::shell::x11
