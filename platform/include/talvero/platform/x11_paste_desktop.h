// The X11 backend of PasteDesktop (Xlib + XTest), on the display named by DISPLAY.
//
// Window handles are X window ids. The top-level ancestor is the client window below the root
// (through a window manager's frame); the foreground window is _NET_ACTIVE_WINDOW when a window
// manager provides it, else the top-level window of the input focus. The focus window is told by
// the input focus alone: the managed window (WM_STATE) on the way up from it, without a window
// manager the root's child that holds it. Set-foreground sends the _NET_ACTIVE_WINDOW request and
// waits (up to 1 s) for the focus to arrive, or without a window manager raises the window and
// gives it the input focus; minimised means WM_STATE Iconic and restore maps the window. Scan codes
// are X keycodes minus 8 (the evdev relation), looked up by keysym (Control_L, v); key records
// become XTest key events and the right click an XTest button 3 click. The cursor is the pointer on
// the default root; the window at a point is the top-level client of the deepest viewable window
// there; a window's process is its _NET_WM_PID (0 when it has none). The keyboard counts as held
// elsewhere when a grab of it on the root fails as already grabbed or frozen. send_input_to
// records (RECORD, on a second connection) which clients the core and XInput 2 presses of the
// last key went to, up to a request of ours behind the input, within 1 s; a client is its
// resource-id base. Without RECORD the input goes out unrecorded and the focus stands for it.
//
// The clipboard: empty_clipboard takes the CLIPBOARD selection with a server timestamp and
// checks that it owns it; a detached holder process (new session, fds 0-2 on /dev/null), forked
// with the connection and what was set, owns the selection from then on. It serves
// UTF8_STRING, text/plain;charset=utf-8, STRING and TARGETS (the private-mark formats become the
// target x-kde-passwordManagerHint = "secret"), with INCR for large texts, until another client
// takes the selection. A long-lived caller sets each clipboard on a connection of its own,
// forks the holder at close_clipboard and keeps no zombie of it (the holder is a grandchild). A
// program that ends right after its paste uses one connection for everything and forks the
// holder (a child, which that program's exit hands to init) when its desktop is destroyed:
// requests for the clipboard wait on the connection until then, and the holder answers them.
//
// X errors of its own connections are kept per calling thread; errors of the process's other
// connections reach the error handler that was installed before.
#pragma once

#include <memory>

#include "talvero/platform/paste_desktop.h"

namespace talvero::platform {

// Connects on first use; a missing display makes the calls fail with kErrorDeviceNotConnected.
// send_input returns once the server has taken the input.
std::unique_ptr<PasteDesktop> make_x11_paste_desktop();
// The same for a program that ends soon after it set the clipboard (fernhand): one connection,
// without XKB (keycodes come from the core keyboard mapping), handed to the holder when the
// desktop is destroyed; nothing may use the display after that.
std::unique_ptr<PasteDesktop> make_x11_paste_desktop_for_short_run();

}  // namespace talvero::platform
