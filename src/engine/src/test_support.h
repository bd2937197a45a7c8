// Fakes of the engine's shell-side interfaces for tests: a UiEvents that records what was
// sent, and a desktop with a foreground window and the program's windows; the temporary files
// left below a TMPDIR.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/ui_events.h"

namespace talvero::engine::testing {

class RecordingEvents : public UiEvents {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits (real time) until `count` events were sent; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> sent_;
};

class FakeAppWindow : public AppWindow {
 public:
  std::optional<bool> visible = false;
  std::vector<std::string> calls;

  std::optional<bool> is_visible() override { return visible; }
  Status<std::string> show() override {
    calls.push_back("show");
    visible = true;
    return Unit{};
  }
  Status<std::string> hide() override {
    calls.push_back("hide");
    visible = false;
    return Unit{};
  }
  Status<std::string> set_focus() override {
    calls.push_back("focus");
    return Unit{};
  }
};

class FakeDesktop : public DesktopWindows {
 public:
  std::optional<Hwnd> foreground;
  std::map<std::string, std::shared_ptr<FakeAppWindow>, std::less<>> windows;

  std::optional<Hwnd> foreground_root_window() override { return foreground; }
  std::shared_ptr<AppWindow> find_window(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
};

// The files (not folders) below `tmpdir`, by path relative to it: the program's private folder
// and the process's own folder in it stay while the process runs, the files in them must go.
inline std::vector<std::string> temp_files_below(const std::filesystem::path& tmpdir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir)) {
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(tmpdir).string());
  }
  return files;
}

}  // namespace talvero::engine::testing
