// For the window, tray and overlay tests: an application on the fake shell with the windows
// "main" (1180x760, centred), "overlay" (52x34) and "correction", all hidden, and monitors
// built in a line.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/store/session_log.h"

namespace talvero::shell::testing {

using platform::shell::FakeShell;
using platform::shell::Monitor;

inline platform::shell::WindowConfig hidden_window(std::string label,
                                                   platform::shell::LogicalSize size,
                                                   bool centred) {
  platform::shell::WindowConfig c;
  c.label = label;
  c.page = label + ".html";
  c.size = size;
  c.centered = centred;
  c.visible = false;
  return c;
}

// A monitor at (x, y) of w x h physical pixels whose work area leaves `bar` pixels at the bottom.
inline Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       double scale, std::uint32_t bar = 0) {
  return Monitor{std::nullopt, {w, h}, {x, y}, {x, y}, {w, h - bar}, scale};
}

// A temporary data_root with an open session log (standard streams left alone), for tests that
// read settings or log lines.
class TempDataRoot {
 public:
  TempDataRoot() : env_("TALVERO_DATA_ROOT", dir_.path().string()) {
    store::close_session_log();
    store::open_session_log({.redirect_standard_streams = false});
  }
  ~TempDataRoot() { store::close_session_log(); }

  void write_settings(const std::string& json) {
    testutil::write_file(dir_ / "config/settings.json", json);
  }
  // The session log's lines after the time stamp ("[tag] message").
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    auto path = store::session_log_path();
    if (!path) return lines;
    std::string text = testutil::read_file(*path);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      size_t blank = line.find(' ');
      lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

class WindowTestApp : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Builds anew with this default window icon and these of the three windows.
  void build(std::optional<platform::shell::Image> icon,
             std::vector<std::string> labels = {"main", "overlay", "correction"}) {
    app_.reset();
    application_.reset();
    fake_ = std::make_unique<FakeShell>();
    platform::shell::ShellConfig config;
    config.identifier = "app.talvero.test";
    config.product_name = "Talvero";
    config.default_window_icon = std::move(icon);
    for (const auto& l : labels) {
      if (l == "main") config.windows.push_back(hidden_window(l, {1180, 760}, true));
      if (l == "overlay") config.windows.push_back(hidden_window(l, {52, 34}, false));
      if (l == "correction") config.windows.push_back(hidden_window(l, {520, 300}, true));
    }
    auto built = platform::shell::Builder().build(std::move(config), fake_->backend());
    ASSERT_TRUE(built.ok());
    application_.emplace(std::move(built).value());
    app_.emplace(application_->handle());
    fake_->clear_calls();
  }

  platform::shell::App& app() { return *app_; }
  platform::shell::Window window(const std::string& label) {
    return app_->get_window(label).value();
  }
  platform::shell::WindowState state(const std::string& label) {
    return fake_->window(label).value();
  }

  std::unique_ptr<FakeShell> fake_;
  std::optional<platform::shell::Application> application_;
  std::optional<platform::shell::App> app_;
};

}  // namespace talvero::shell::testing
