// For the benchmarks that run pages on the GTK shell in this process with the program's own
// commands: a private home and desktop, and the command handler that takes the pages' reports.
// It brings in Xlib, whose macros (Status, None) clash with the program's headers: include it
// after them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dispatcher.h"
#include "testing/gtk_test_pages.h"
#include "x_session.h"

namespace talvero::bench {

// HOME, the data folders (TALVERO_DATA_ROOT, LOCALAPPDATA) in a folder of its own, and an Xvfb
// with openbox that DISPLAY names, for as long as it lives.
class PrivateGtkDesktop {
 public:
  // nullptr, with the reason on stderr, when the X session does not start.
  static std::unique_ptr<PrivateGtkDesktop> open() {
    std::unique_ptr<PrivateGtkDesktop> desktop(new PrivateGtkDesktop());
    std::string why;
    desktop->x_ = fernhand_e2e::XSession::start(true, &why);
    if (!desktop->x_) {
      std::fprintf(stderr, "no X session: %s\n", why.c_str());
      return nullptr;
    }
    ::setenv("DISPLAY", desktop->x_->display_name().c_str(), 1);
    return desktop;
  }
  std::filesystem::path path() const { return home_.path(); }

 private:
  PrivateGtkDesktop()
      : private_environment_((testing::use_private_gtk_environment(home_.path(), false), 0)),
        root_("TALVERO_DATA_ROOT", (home_.path() / "roaming").string()),
        local_("LOCALAPPDATA", (home_.path() / "local").string()) {
    std::filesystem::create_directories(home_.path() / "roaming" / "logs");
  }

  testutil::TempDir home_;
  int private_environment_;
  testutil::ScopedEnv root_;
  testutil::ScopedEnv local_;
  std::unique_ptr<fernhand_e2e::XSession> x_;
};

// The pages' reports: "report" ({what, value}) goes to `page_reports`, every other command to
// the program's dispatcher.
inline testing::PageReports* page_reports = nullptr;

inline bool report_or_dispatch(platform::shell::Invocation& c) {
  if (c.command() != "report") return shell::dispatch_command(c);
  auto what = c.text_arg("what");
  auto value = c.json_arg("value");
  if (what && value) page_reports->add(c.window_label(), *what, *value);
  c.resolve(nullptr);
  return true;
}

}  // namespace talvero::bench
