// The desktop shell backend: GTK 3 windows holding WebKitGTK views.
//
// Every configured window is created at start, realized but unmapped, so its X window id is
// known at once. Pages come from the application's files through the URI scheme
// "talvero://app/" ("/" is "/index.html"), pages with the content-security policy; the view of
// each window is served "/__talvero/bridge.js" made for that window, which defines
// window.__TALVERO__ over a WebKit script message handler that answers. Navigation away from
// "talvero://app/", new windows and the context menu are refused. The three views share one web
// process.
//
// `start`, `run_loop` and `shutdown` run on the thread that made the backend. Window operations
// from other threads update a copy of the window's state at once and are carried out on the
// loop; every query reads that copy, so no thread ever waits on the loop. Monitors and the
// cursor come from the X display (physical pixels); the scale factor is GDK's.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/shell/backend.h"

namespace talvero::platform::shell {

struct GtkShellOptions {
  // Website data (local storage) and caches; kept across runs.
  std::filesystem::path web_data_dir;
  bool inspector = false;  // WebKit's developer tools
  // The window whose page loads first at start (empty: every page loads at once). Every other
  // page loads once it has drawn its first frames, or at its own window's show if that comes first:
  // the pages share one web process, and the others would hold up the first one's frames. When
  // it is the first window (the one the program shows at start), it draws off-screen until its
  // show and its show lets the others load; a window that starts hidden lets them load once its
  // page has loaded (a hidden view draws no frames).
  std::string first_page;
  // How long the first window draws off-screen for a show that may come; hidden after that.
  std::chrono::seconds first_window_park_limit{10};
  // The folder WebKit loads the shell's extension in the web process from; none when empty.
  // Without it an idle page keeps the garbage of its last large answer, up to several times
  // what it holds.
  std::filesystem::path web_extensions_dir = {};
};

// Initialises GTK on the calling thread; fails when it cannot (no display).
Result<std::unique_ptr<Backend>, std::string> make_gtk_shell_backend(GtkShellOptions options);

}  // namespace talvero::platform::shell
