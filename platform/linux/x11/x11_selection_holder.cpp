/*
 * Turns a list of clipboard blocks into X11 selection targets and answers other clients' requests
 * for them from a process that has cut itself loose from its starter. Formats are converted once,
 * up front; after that a single-threaded loop takes events from the connection and answers from
 * that stored list. A value that fits one request is written straight to the requestor's property,
 * while a larger one becomes a transfer that advances each time the requestor deletes the
 * property. Transfers point into the target list, so the formats must all be added before serving
 * starts. The loop ends when the held selections are lost and no transfer is left, and the process
 * exits with it.
 */
#include "x11_selection_holder.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace talvero::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The password hint's value, offered in place of the private-mark formats.
constexpr std::string_view kPasswordHintValue = "secret";

// A requestor that stops reading an INCR transfer for this long is dropped.
constexpr auto kTransferIdleLimit = std::chrono::seconds(10);

// ---- text forms of the Unicode-text block (UTF-16 up to its first 0 unit)

std::u16string_view block_units(const std::string& bytes) {
  // The view points into `bytes`, which must outlive it. An odd last byte is dropped by the
  // division.
  std::u16string_view units(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  // Without a 0 unit, find gives npos and min falls back to the full length.
  return units.substr(0, std::min(units.size(), units.find(u'\0')));
}

// Calls f for each code point; an unpaired surrogate becomes U+FFFD.
template <typename F>
void for_each_code_point(std::u16string_view units, F f) {
  auto is_lead = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_trail = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  for (std::size_t i = 0; i < units.size();) {
    char32_t c = units[i++];
    if (is_lead(c) && i < units.size() && is_trail(units[i])) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      // The second unit is consumed here, so the loop does not see it again as an unpaired trail.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i++] - 0xDC00);
    } else if (is_lead(c) || is_trail(c)) {
      c = 0xFFFD;
    }
    f(c);
  }
}

std::string to_utf8(std::u16string_view units) {
  std::string out;
  // Three bytes a unit is the upper bound: a single unit needs at most three, and a surrogate pair
  // needs four for its two units.
  out.reserve(units.size() * 3);
  for_each_code_point(units, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three-byte form, 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  });
  return out;
}

// STRING is ISO Latin-1; characters outside it become "?".
std::string to_latin1(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  // Works on code points, not units, so a surrogate pair yields one "?" rather than two.
  for_each_code_point(units,
                      [&](char32_t c) { out.push_back(c <= 0xFF ? static_cast<char>(c) : '?'); });
  return out;
}

// ---- serving

struct Target {
  Atom name = None;
  Atom type = None;
  std::string bytes;
};

// One INCR transfer under way, identified by requestor and property together. `target` borrows an
// entry of the holder's list, and `offset` counts the bytes already handed over.
struct Transfer {
  Window requestor = None;
  Atom property = None;
  const Target* target = nullptr;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

// A requestor can destroy its window before the answer reaches it. Xlib's default handler would
// end the process on that BadWindow; ignored, a transfer to such a window simply goes idle and is
// dropped.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
// Xlib does not expect this handler to return. _exit skips the exit handlers and stdio buffers
// inherited through fork.
int exit_on_lost_server(Display*) { _exit(0); }

class SelectionHolder {
 public:
  SelectionHolder(Display* display, Window owner, Time owned_since)
      : display_(display), owner_(owner), owned_since_(owned_since) {
    // One batch for all; cached atoms cost no request.
    XInternAtoms(display, const_cast<char**>(kHolderAtomNames), std::size(kHolderAtomNames), False,
                 fixed_.data());
    clipboard_ = fixed_[kAtomClipboard];
    primary_ = XA_PRIMARY;
    targets_atom_ = fixed_[kAtomTargets];
    incr_ = fixed_[kAtomIncr];
    // Property data must fit one request of the core protocol; larger values go by INCR.
    max_chunk_ = static_cast<std::size_t>(XMaxRequestSize(display)) * 4 - 100;
  }

  // Unicode text fans out into three targets, the PRIMARY marker only sets a flag, and every
  // private mark collapses into the same hint target. Other named formats are offered unchanged
  // under their own name; unnamed ones are skipped.
  void add_formats(const std::vector<HeldFormat>& formats) {
    for (const HeldFormat& format : formats) {
      if (format.format == kCfUnicodeText) {
        std::u16string_view units = block_units(format.bytes);
        std::string utf8 = to_utf8(units);
        add_target(fixed_[kAtomUtf8String], fixed_[kAtomUtf8String], utf8);
        Atom plain = fixed_[kAtomTextPlainUtf8];
        add_target(plain, plain, std::move(utf8));
        add_target(XA_STRING, XA_STRING, to_latin1(units));
      } else if (format.name == kPrimarySelectionFormat) {
        primary_wanted_ = true;
      } else if (std::find(kPrivateMarkFormats.begin(), kPrivateMarkFormats.end(), format.name) !=
                 kPrivateMarkFormats.end()) {
        Atom hint = fixed_[kAtomPasswordHint];
        add_target(hint, hint, std::string(kPasswordHintValue));
      } else if (!format.name.empty()) {
        Atom atom = intern(format.name.c_str());
        add_target(atom, atom, format.bytes);
      }
    }
  }

  bool empty() const { return targets_.empty(); }

  // Offers the same text as PRIMARY too, when a format asked for it.
  void take_primary_if_wanted() {
    if (!primary_wanted_) return;
    // This request has no reply, and the server ignores it if PRIMARY changed hands after
    // `owned_since_`. Asking for the owner afterwards tells whether it took effect.
    XSetSelectionOwner(display_, primary_, owner_, owned_since_);
    holds_primary_ = XGetSelectionOwner(display_, primary_) == owner_;
  }

  // Serves until another client owns the selection and the running transfers have ended.
  void serve() {
    int fd = ConnectionNumber(display_);
    while (!(lost_ && transfers_.empty())) {
      // Drained before poll, because events Xlib has already read into its queue no longer make
      // the socket readable. XPending also flushes pending output.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      drop_idle_transfers();
      // The events or the idle check may just have removed the last reason to run; without this
      // test poll could wait forever.
      if (lost_ && transfers_.empty()) break;
      pollfd pfd{fd, POLLIN, 0};
      // With transfers open, waking every second lets the idle limit act even when no event
      // arrives.
      int timeout_ms = transfers_.empty() ? -1 : 1000;
      if (poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR) break;
    }
  }

 private:
  Atom intern(const char* name) { return XInternAtom(display_, name, False); }

  void add_target(Atom name, Atom type, std::string bytes) {
    // Names stay unique: a repeated one keeps its place in the list and takes the later bytes.
    auto same = std::find_if(targets_.begin(), targets_.end(),
                             [&](const Target& t) { return t.name == name; });
    if (same != targets_.end()) {
      same->bytes = std::move(bytes);
    } else {
      targets_.push_back(Target{name, type, std::move(bytes)});
    }
  }

  const Target* find_target(Atom name) const {
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Target& t) { return t.name == name; });
    return it == targets_.end() ? nullptr : &*it;
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        // Serving ends once every selection held went to another client.
        if (event.xselectionclear.selection == clipboard_) clipboard_lost_ = true;
        if (event.xselectionclear.selection == primary_) holds_primary_ = false;
        // PRIMARY counts only while held, so if it was never taken, losing CLIPBOARD is enough.
        lost_ = clipboard_lost_ && !holds_primary_;
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  // Requests stamped before we took the selection are for an earlier owner.
  bool current(Time time) const {
    // Server time is a 32-bit millisecond count that wraps, so the signed difference is compared.
    // Owned since 0xFFFFFFF0 and asked at 0x10, the difference is 32 and the request counts as
    // current.
    return time == CurrentTime || static_cast<std::int32_t>(time - owned_since_) >= 0;
  }

  // Replies to every request, refused ones included, since the requestor waits for a
  // SelectionNotify; a property of None in it means refusal.
  void answer(const XSelectionRequestEvent& request) {
    // Older clients may leave the property None; the convention is then to use the target atom as
    // the property name.
    Atom property = request.property == None ? request.target : request.property;
    bool served = false;
    const bool held = (request.selection == clipboard_ && !clipboard_lost_) ||
                      (request.selection == primary_ && holds_primary_);
    if (held && request.owner == owner_ && current(request.time)) {
      if (request.target == targets_atom_) {
        std::vector<Atom> names = {targets_atom_};
        for (const Target& t : targets_) names.push_back(t.name);
        // Xlib takes format 32 data as an array of longs, which is what Atom is, even where a long
        // has 64 bits.
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(names.data()),
                        static_cast<int>(names.size()));
        served = true;
      } else if (const Target* target = find_target(request.target)) {
        served = target->bytes.size() > max_chunk_
                     ? start_transfer(request.requestor, property, *target)
                     : put(request.requestor, property, *target, 0, target->bytes.size());
      }
    }
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = display_;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : None;
    notify.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(display_);
  }

  bool put(Window requestor, Atom property, const Target& target, std::size_t offset,
           std::size_t length) {
    XChangeProperty(display_, requestor, property, target.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(target.bytes.data() + offset),
                    static_cast<int>(length));
    return true;
  }

  // INCR: the property first holds the total size; each time the requestor deletes it, the next
  // chunk follows, and an empty chunk ends the transfer.
  bool start_transfer(Window requestor, Atom property, const Target& target) {
    // Selected before the property is written, so that its first deletion cannot be missed. Errors
    // and later events for this window arrive on the holder's own connection.
    XSelectInput(display_, requestor, PropertyChangeMask);
    long size = static_cast<long>(target.bytes.size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(Transfer{requestor, property, &target, 0, Clock::now()});
    return true;
  }

  void continue_transfer(const XPropertyEvent& event) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    // With chunks of 262040 bytes, a value of 600000 goes out as 262040, 262040, 75920 and then 0.
    // The empty one is written too, as it is the end mark, and only then is the transfer removed.
    std::size_t length = std::min(max_chunk_, it->target->bytes.size() - it->offset);
    put(it->requestor, it->property, *it->target, it->offset, length);
    it->offset += length;
    it->last_activity = Clock::now();
    if (length == 0) end_transfer(it);
    XFlush(display_);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    // Copied first, because erase invalidates the iterator. A window may have several transfers
    // running, and its events are needed until the last one ends.
    Window requestor = it->requestor;
    transfers_.erase(it);
    bool watched = std::any_of(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == requestor; });
    if (!watched) XSelectInput(display_, requestor, NoEventMask);
  }

  void drop_idle_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_activity > kTransferIdleLimit) {
        end_transfer(it);
        // Erasing invalidated the iterators, so the scan restarts; it finishes because each
        // restart has one transfer fewer.
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  Display* display_;
  Window owner_;
  Time owned_since_;
  std::array<Atom, std::size(kHolderAtomNames)> fixed_{};
  Atom clipboard_ = None;
  Atom primary_ = None;
  Atom targets_atom_ = None;
  Atom incr_ = None;
  std::size_t max_chunk_ = 0;
  // Must not grow or be reordered while serving: transfers hold pointers to its elements.
  std::vector<Target> targets_;
  std::vector<Transfer> transfers_;
  bool lost_ = false;
  bool clipboard_lost_ = false;
  bool primary_wanted_ = false;
  bool holds_primary_ = false;
};

// Closes everything from 3 up on both sides of `keep`: for 5, that is 3 to 4 and 6 upwards. For 3
// the lower span is empty and is skipped.
void close_fds_except(int keep) {
  auto close_span = [](int from, int to) {
    if (from <= to) close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0);
  };
  close_span(3, keep - 1);
  close_span(keep + 1, std::numeric_limits<int>::max());
}

// Off the starter's pipes and session: whoever reads fernhand's output sees EOF when fernhand
// exits (so the pipes go first), and a kill of fernhand's process group leaves the holder alone.
void detach(int keep) {
  // `keep` must be above 2, as the loop below replaces descriptors 0 to 2.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    // If a standard descriptor was closed on entry, open may have returned that very number, and
    // closing it would undo the redirection.
    if (null_fd > 2) close(null_fd);
  }
  setsid();
  if (chdir("/") != 0) {
    // Staying in the old folder only keeps it busy.
  }
  close_fds_except(keep);
}

}  // namespace

void run_selection_holder(Display* display, Window owner, Time owned_since,
                          const std::vector<HeldFormat>& formats) {
  detach(ConnectionNumber(display));
  // A write to a lost server then fails with an error instead of killing the process by signal,
  // and Xlib's I/O error handler takes over.
  std::signal(SIGPIPE, SIG_IGN);
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(exit_on_lost_server);

  SelectionHolder holder(display, owner, owned_since);
  holder.add_formats(formats);
  if (!holder.empty()) holder.take_primary_if_wanted();
  if (!holder.empty()) holder.serve();
  // Closing the connection releases the selection if we still own it, and syncs first.
  XCloseDisplay(display);
  _exit(0);
}

}  // namespace talvero::platform::x11
