// The X11 backend of PasteDesktop (Xlib + XTest), on the display named by DISPLAY.
//
// Window handles are X window ids. The top-level ancestor is the client window below the root
// (through a window manager's frame); the foreground window is _NET_ACTIVE_WINDOW when a window
// manager provides it, else the top-level window of the input focus. Set-foreground sends the
// _NET_ACTIVE_WINDOW request, or without a window manager raises the window and gives it the
// input focus; minimised means WM_STATE Iconic and restore maps the window. Scan codes are X
// keycodes minus 8 (the evdev relation), looked up by keysym (Control_L, v); key records become
// XTest key events and the right click an XTest button 3 click. The cursor is the pointer on the
// default root; the window at a point is the top-level client of the deepest viewable window
// there; a window's process is its _NET_WM_PID (0 when it has none).
//
// The clipboard: empty_clipboard takes the CLIPBOARD selection with a server timestamp, checks
// that it owns it and forks a detached holder process (new session, fds 0-2 on /dev/null) that
// owns the selection from then on. close_clipboard hands it what was set; it serves
// UTF8_STRING, text/plain;charset=utf-8, STRING and TARGETS (the private-mark formats become the
// target x-kde-passwordManagerHint = "secret"), with INCR for large texts, until another client
// takes the selection. The holder is a grandchild of the caller, so a long-lived caller keeps
// no zombie of it; for a program that ends right after its paste it is a child (one fork less),
// which that program's exit hands to init.
//
// X errors of its own connections are kept per calling thread; errors of the process's other
// connections reach the error handler that was installed before.
#pragma once

#include <memory>

#include "talvero/platform/paste_desktop.h"

namespace talvero::platform {

// Connects on first use; a missing display makes the calls fail with kErrorDeviceNotConnected.
// Destroying it syncs with the server, so queued input is delivered.
std::unique_ptr<PasteDesktop> make_x11_paste_desktop();
// The same for a program that ends soon after it set the clipboard (fernhand).
std::unique_ptr<PasteDesktop> make_x11_paste_desktop_for_short_run();

}  // namespace talvero::platform
