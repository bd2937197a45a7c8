// TalveroInstance: the real talvero program on its web shell, started for one test with the
// given environment, and the bridge to it as the front end and the desktop use it: commands,
// window ops, the event stream and page addresses. Killed at the end if it still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "testing/loopback_http.h"
#include "x_session.h"

namespace talvero::e2e {

class TalveroInstance {
 public:
  // Starts talvero ("--background", web shell on a free port) with its data root `data_root`
  // and `env` added to this process's environment; nullptr when it does not serve within 120 s (a
  // bound for a hung start on a loaded machine). `program` is the build's talvero unless given.
  static std::unique_ptr<TalveroInstance> start(const std::filesystem::path& data_root,
                                                const std::vector<std::string>& env,
                                                const std::string& program = "");

  // The answer object {"ok", "value"|"error"}; the text "HTTP failure" when there was none.
  Json invoke(const std::string& cmd, const Json& args = Json::object(),
              const std::string& window = "main");
  Json window_op(const std::string& window, const std::string& op);
  // A new event stream as the page of `window` opens it.
  std::unique_ptr<testing::EventStream> events(const std::string& window = "main") const;
  // The address a browser opens for `page` ("overlay.html"), token included.
  std::string page_url(const std::string& page) const;

  // Polls runtime_start_status until it is ready or holds an error: the last status seen, or
  // the command's answer when it failed.
  Json wait_for_runtime_start(std::chrono::milliseconds limit);
  // The program's process id.
  pid_t pid() const { return process_->pid(); }
  // Clicks the tray's quit item and waits for the exit code.
  std::optional<int> quit(std::chrono::milliseconds limit);

 private:
  TalveroInstance() = default;
  std::unique_ptr<fernhand_e2e::Process> process_;
  testing::WebShellFile file_;
  std::unique_ptr<testing::HttpClient> client_;
};

// The next event named `name` on `events` within `limit`, as {"event", "payload"}.
std::optional<Json> next_event(testing::EventStream& events, const std::string& name,
                               std::chrono::milliseconds limit);

}  // namespace talvero::e2e
