// For the tests that run pages in the GTK shell: what the pages report back
// (each page calls a command "report" with {what, value}), and the process environment that
// keeps WebKit and GTK private to the test run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory_assets.h"
#include "talvero/common/json.h"
#include "talvero/platform/shell/builder.h"

namespace talvero::testing {

class PageReports {
 public:
  void add(const std::string& window, const std::string& what, Json value) {
    std::lock_guard lock(mu_);
    seen_[{window, what}].push_back(std::move(value));
    cv_.notify_all();
  }
  // The next unread report `what` of `window`.
  std::optional<Json> next(const std::string& window, const std::string& what,
                           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    auto& read = read_[{window, what}];
    bool got = cv_.wait_for(lock, limit, [&] { return seen_[{window, what}].size() > read; });
    if (!got) return std::nullopt;
    return seen_[{window, what}][read++];
  }
  bool any(const std::string& window, const std::string& what) {
    std::lock_guard lock(mu_);
    return !seen_[{window, what}].empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::vector<Json>> seen_;
  std::map<std::pair<std::string, std::string>, std::size_t> read_;
};

// HOME and XDG_RUNTIME_DIR inside `home`, no accessibility bus, and (unless `keep_bus`) no
// session bus.
inline void use_private_gtk_environment(const std::filesystem::path& home, bool keep_bus) {
  std::filesystem::create_directories(home / "xdg");
  std::filesystem::permissions(home / "xdg", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "xdg").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (!keep_bus) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Runs the tests on a thread of their own while the application's loop runs on this thread (the
// one GTK was started on), and ends the loop when they are done. `loop_ended` hears the loop's
// exit code before the tests are waited for. The tests' result, or the loop's code when they
// passed.
inline int run_beside_the_loop(platform::shell::Application& app, const std::function<int()>& tests,
                               const std::function<void(int)>& loop_ended = {}) {
  int result = 1;
  std::thread testing([&] {
    result = tests();
    app.handle().request_exit(0);
  });
  int code = app.run();
  if (loop_ended) loop_ended(code);
  testing.join();
  return result != 0 ? result : code;
}

}  // namespace talvero::testing
