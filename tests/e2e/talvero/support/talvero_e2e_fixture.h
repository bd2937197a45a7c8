// TalveroE2e: the real talvero program on the web shell in private data folders (roaming,
// local, legacy and config folders of its own), and its bridge as the front end uses it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell_process.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"

namespace talvero::testing {

// Whether the process has ended; one that was reparented may linger as a zombie until reaped.
inline bool process_ended(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

class TalveroE2e : public ::testing::Test {
 protected:
  TalveroE2e()
      : shell_env_("TALVERO_SHELL", "web"),
        local_env_("LOCALAPPDATA", (dir_ / "local").string()),
        legacy_env_("TALVERO_LEGACY_QVR_ROOT", (dir_ / "legacy").string()),
        config_env_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        restarted_env_("TALVERO_RESTARTED", std::nullopt) {}

  std::filesystem::path root() const { return dir_ / "roaming"; }

  // Starts talvero and waits until it serves.
  std::unique_ptr<ShellProcess> start(const std::vector<std::string>& args) {
    auto process = std::make_unique<ShellProcess>(TALVERO_BINARY, root(), args);
    auto file = process->wait_until_serving(std::chrono::seconds(120));
    EXPECT_TRUE(file.has_value()) << "talvero did not start serving";
    if (file) connect(*file);
    return process;
  }
  void connect(const WebShellFile& file) {
    file_ = file;
    client_ = std::make_unique<HttpClient>(file.port);
  }

  Json post(const std::string& path, const Json& body) {
    auto reply =
        client_->request("POST", path, {{"X-Talvero-Token", file_.token}}, to_compact_json(body));
    if (!reply || reply->status != 200) return Json("HTTP failure");
    return parse_json_strict(reply->body).value();
  }
  Json invoke(const std::string& cmd, Json args = Json::object()) {
    return post("/__talvero/invoke", Json{{"window", "main"}, {"cmd", cmd}, {"args", args}});
  }
  Json main_window_state() {
    return post("/__talvero/window", Json{{"window", "main"}, {"op", "state"}})["value"];
  }
  bool main_window_becomes_visible() {
    for (int i = 0; i < 1000; ++i) {
      if (main_window_state()["visible"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The lines of the session logs (a FIFO a test put there is not waited on).
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(root() / "logs")) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "logs")) {
      if (!entry.path().filename().string().starts_with("talvero-")) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  // The start-up marks' messages, in log order.
  std::vector<std::string> startup_marks() const {
    std::vector<std::string> marks;
    for (const auto& line : log_lines()) {
      auto at = line.find(" [startup] +");
      if (at == std::string::npos) continue;
      marks.push_back(line.substr(line.find(' ', at + 12) + 1));
    }
    return marks;
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv shell_env_, local_env_, legacy_env_, config_env_, restarted_env_;
  WebShellFile file_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace talvero::testing
