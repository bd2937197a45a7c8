// paste_target: a small X client for fernhand's tests. It shows a top-level window with one
// child window, prints "ready top=<id> child=<id>", and then:
//   - on Ctrl+V requests CLIPBOARD as UTF8_STRING (INCR included), writes what it receives to
//     the --out file and prints "pasted <bytes>" (or "paste failed");
//   - on a right click prints "button 3".
// Options: --out FILE, --take-focus (give itself the input focus, for runs without a window
// manager), --unmapped (never map the window), --iconic (ask the window manager to start it
// minimised), --grab-keyboard (hold the keyboard from its first exposure on, before it gets
// ready, as VM consoles do while focused), --report-focus (print "focus-in <mode>" and
// "focus-out <mode>" for the focus changes of its top-level window, mode one of normal, grab,
// ungrab, while-grabbed).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Options {
  std::string out = "/dev/null";
  bool take_focus = false;
  bool unmapped = false;
  bool iconic = false;
  bool grab_keyboard = false;
  bool report_focus = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) o.out = argv[++i];
    if (a == "--take-focus") o.take_focus = true;
    if (a == "--unmapped") o.unmapped = true;
    if (a == "--iconic") o.iconic = true;
    if (a == "--grab-keyboard") o.grab_keyboard = true;
    if (a == "--report-focus") o.report_focus = true;
  }
  return o;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class Target {
 public:
  Target(Display* d, const Options& o) : d_(d), o_(o) {
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    incr_ = XInternAtom(d, "INCR", False);
    paste_ = XInternAtom(d, "PASTE_TARGET_DATA", False);
    wm_state_ = XInternAtom(d, "WM_STATE", False);
    Window root = DefaultRootWindow(d);
    top_ = XCreateSimpleWindow(d, root, 100, 100, 300, 200, 0, 0, 0xFFFFFF);
    child_ = XCreateSimpleWindow(d, top_, 20, 20, 100, 80, 0, 0, 0xCCCCCC);
    XSelectInput(d, top_,
                 KeyPressMask | ButtonPressMask | StructureNotifyMask | PropertyChangeMask |
                     (o.report_focus ? FocusChangeMask : 0) | (o.grab_keyboard ? ExposureMask : 0));
    XStoreName(d, top_, "paste_target");
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = o.iconic ? IconicState : NormalState;
    XSetWMHints(d, top_, &hints);
    XMapWindow(d, child_);
    if (!o.unmapped) XMapWindow(d, top_);
    XSync(d, False);
    if (o.unmapped) announce();
  }

  void run() {
    while (true) {
      XEvent e;
      XNextEvent(d_, &e);
      switch (e.type) {
        case Expose:
          if (o_.grab_keyboard && !ready_) grab_keyboard();
          break;
        case FocusIn:
        case FocusOut:
          say(std::string(e.type == FocusIn ? "focus-in " : "focus-out ") +
              mode_name(e.xfocus.mode));
          break;
        case MapNotify:
          if (e.xmap.window == top_ && !ready_ && !o_.grab_keyboard) {
            if (o_.take_focus) XSetInputFocus(d_, top_, RevertToParent, CurrentTime);
            XSync(d_, False);
            announce();
          }
          break;
        case PropertyNotify:
          if (e.xproperty.atom == wm_state_ && o_.iconic && !ready_) announce();
          if (e.xproperty.atom == paste_ && e.xproperty.state == PropertyNewValue && in_incr_) {
            read_incr_chunk();
          }
          break;
        case KeyPress: {
          KeySym sym = XLookupKeysym(&e.xkey, 0);
          if (sym == XK_v && (e.xkey.state & ControlMask) != 0) {
            XConvertSelection(d_, clipboard_, utf8_, paste_, top_, e.xkey.time);
          }
          break;
        }
        case ButtonPress:
          if (e.xbutton.button == 3) say("button 3");
          break;
        case SelectionNotify:
          if (e.xselection.property == None) {
            say("paste failed");
          } else {
            read_first();
          }
          break;
        default:
          break;
      }
    }
  }

 private:
  static const char* mode_name(int mode) {
    switch (mode) {
      case NotifyGrab:
        return "grab";
      case NotifyUngrab:
        return "ungrab";
      case NotifyWhileGrabbed:
        return "while-grabbed";
      default:
        return "normal";
    }
  }

  // Viewable once exposed. The focus changes of its own grab are not reported: they are over
  // when it gets ready.
  void grab_keyboard() {
    int status = XGrabKeyboard(d_, top_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status != GrabSuccess) {
      say("grab failed " + std::to_string(status));
      return;
    }
    XSync(d_, False);
    XEvent e;
    while (XCheckWindowEvent(d_, top_, FocusChangeMask, &e)) {
    }
    announce();
  }

  void announce() {
    ready_ = true;
    say("ready top=" + std::to_string(top_) + " child=" + std::to_string(child_));
  }

  // Reads and deletes the property; returns its type.
  Atom take_property(std::string* bytes) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, top_, paste_, 0, 0x7FFFFFFF, True, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    if (data != nullptr) {
      bytes->assign(reinterpret_cast<char*>(data), count * (format / 8));
      XFree(data);
    }
    return type;
  }

  void read_first() {
    std::string bytes;
    if (take_property(&bytes) == incr_) {
      in_incr_ = true;
      received_.clear();
      return;
    }
    finish(bytes);
  }

  void read_incr_chunk() {
    std::string chunk;
    take_property(&chunk);
    if (chunk.empty()) {
      in_incr_ = false;
      finish(received_);
    } else {
      received_ += chunk;
    }
  }

  void finish(const std::string& bytes) {
    std::ofstream(o_.out, std::ios::binary | std::ios::trunc) << bytes;
    say("pasted " + std::to_string(bytes.size()));
  }

  Display* d_;
  Options o_;
  Atom clipboard_, utf8_, incr_, paste_, wm_state_;
  Window top_, child_;
  bool ready_ = false;
  bool in_incr_ = false;
  std::string received_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fputs("paste_target: no display\n", stderr);
    return 1;
  }
  Target target(d, options);
  target.run();
}
