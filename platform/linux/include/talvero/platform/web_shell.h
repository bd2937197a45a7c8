// The web shell backend: windows are records, the pages are served on 127.0.0.1 to any browser.
//
// On start it binds 127.0.0.1 on the given port (0: any free port), makes a random 32-byte
// token and writes `<data_root>/shell-web.json` (mode 0600):
//   {"url": "http://127.0.0.1:PORT", "token": "<64 hex digits>", "pid": N}
// It serves every front-end file at its path ("/" is "/index.html"; an unknown path is 404),
// pages with the content-security policy, and /__talvero/bridge.js, which defines
// window.__TALVERO__ in every page that loads it. The bridge takes the token from the page's
// fragment ("#token=...", kept in the tab's session storage), so the token itself is never
// served; without one the page runs without native presence.
//
// The bridge requests, each refused with 403 and nothing run without the right token (compared
// in constant time), with a Host other than 127.0.0.1:PORT or localhost:PORT, or with an Origin
// other than http://127.0.0.1:PORT or http://localhost:PORT:
//   POST /__talvero/invoke   X-Talvero-Token, {"window", "cmd", "args"} -> {"ok", "value"|"error"}
//   GET  /__talvero/events?window=L&token=T   server-sent events, one `data:` line
//        {"event", "payload"} per event
//   POST /__talvero/window   {"window", "op"}: the pages' "minimize", "start_dragging",
//        "outer_position" (checked against the permission table) and the desktop's "show",
//        "hide", "state"
//   POST /__talvero/tray     {"item": "<menu id>"} clicks a tray menu item
// Monitors come from the X display when DISPLAY names one that opens, else one 1920x1080
// monitor at scale 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/shell/backend.h"

namespace talvero::platform::shell {

inline constexpr std::string_view kWebShellFileName = "shell-web.json";

struct WebShellOptions {
  std::filesystem::path data_root;
  std::uint16_t port = 0;
  bool use_display = true;  // read monitors from DISPLAY when it opens
};

// The port from TALVERO_SHELL_PORT: unset, empty or "0" is 0; anything but 0..65535 fails.
Result<std::uint16_t, std::string> web_shell_port_from_environment();

std::unique_ptr<Backend> make_web_shell_backend(WebShellOptions options);

}  // namespace talvero::platform::shell
