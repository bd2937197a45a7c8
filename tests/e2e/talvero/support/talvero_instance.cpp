/*
 * Launches talvero on the web shell and drives it over loopback HTTP. start() takes the port and
 * token from the shell file, and the calls, event streams and page addresses made later all depend
 * on those two values. Waiting is bounded by steady-clock deadlines, so a change of the system
 * time does not stretch or cut it.
 */
#include "talvero_instance.h"

#include <thread>

namespace talvero::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

std::unique_ptr<TalveroInstance> TalveroInstance::start(const std::filesystem::path& data_root,
                                                        const std::vector<std::string>& env,
                                                        const std::string& program) {
  std::vector<std::string> full = env;
  full.push_back("TALVERO_DATA_ROOT=" + data_root.string());
  full.push_back("TALVERO_SHELL=web");
  // Port 0 asks for any free port; the one really taken is read from the shell file below.
  full.push_back("TALVERO_SHELL_PORT=0");
  std::unique_ptr<TalveroInstance> instance(new TalveroInstance());
  instance->process_ = std::make_unique<fernhand_e2e::Process>(
      std::vector<std::string>{program.empty() ? TALVERO_PROGRAM : program, "--background"}, full,
      false);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const std::string token_file = (data_root / "shell-web.json").string();
  while (Clock::now() < deadline) {
    auto file = testing::read_web_shell_file(token_file);
    // The pid must match, because a file left in the folder by an earlier run would give another
    // process's port and token.
    if (file && file->pid == instance->process_->pid()) {
      instance->file_ = *file;
      instance->client_ = std::make_unique<testing::HttpClient>(file->port);
      return instance;
    }
    // A zero wait only polls, so a process that dies early ends the start at once instead of after
    // 120 seconds.
    if (instance->process_->wait(milliseconds(0))) return nullptr;  // it ended
    std::this_thread::sleep_for(milliseconds(20));
  }
  return nullptr;
}

Json TalveroInstance::invoke(const std::string& cmd, const Json& args, const std::string& window) {
  auto reply =
      client_->request("POST", "/__talvero/invoke", {{"X-Talvero-Token", file_.token}},
                       to_compact_json(Json{{"window", window}, {"cmd", cmd}, {"args", args}}));
  // A failed request becomes a JSON string, not an object, which is what wait_for_runtime_start()
  // checks for.
  if (!reply || reply->status != 200) return Json("HTTP failure");
  return parse_json_strict(reply->body).value();
}

Json TalveroInstance::window_op(const std::string& window, const std::string& op) {
  auto reply = client_->request("POST", "/__talvero/window", {{"X-Talvero-Token", file_.token}},
                                to_compact_json(Json{{"window", window}, {"op", op}}));
  if (!reply || reply->status != 200) return Json("HTTP failure");
  return parse_json_strict(reply->body).value();
}

std::unique_ptr<testing::EventStream> TalveroInstance::events(const std::string& window) const {
  return std::make_unique<testing::EventStream>(
      file_.port, "/__talvero/events?window=" + window + "&token=" + file_.token);
}

std::string TalveroInstance::page_url(const std::string& page) const {
  // The token sits in the fragment, which a browser does not send with its request but the page's
  // script can read.
  return "http://127.0.0.1:" + std::to_string(file_.port) + "/" + page + "#token=" + file_.token;
}

Json TalveroInstance::wait_for_runtime_start(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Json answer;
  // The status is asked for at least once, even with a limit of zero.
  do {
    answer = invoke("runtime_start_status");
    // A failed call comes back whole, whereas a start that finished, well or badly, comes back as
    // the bare status. After the limit the last unfinished status is returned.
    if (!answer.is_object() || answer["ok"] != true) return answer;
    const Json& status = answer["value"];
    if (status["ready"] == true || !status["error"].is_null()) return status;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < deadline);
  return answer["value"];
}

std::optional<int> TalveroInstance::quit(milliseconds limit) {
  // The shell serves before the start-up has made the tray, and until then the shell refuses
  // the item: click again until the tray takes it.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto reply = client_->request("POST", "/__talvero/tray", {{"X-Talvero-Token", file_.token}},
                                  to_compact_json(Json{{"item", "quit-app"}}));
    if (!reply || reply->status != 200) break;  // the shell is going
    auto answer = parse_json_strict(reply->body);
    if (!answer.ok() || (*answer)["ok"] == true) break;  // taken
    // This wait is also the pause between two clicks, and it ends the loop if the process goes by
    // itself.
    if (process_->wait(milliseconds(50))) break;
  }
  // Clicking and exiting share one limit: with 5 s, a click taken after 2 s leaves 3 s for the
  // exit. Past the deadline the rest is negative and is raised to zero, so the process is only
  // polled.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return process_->wait(std::max(left, milliseconds(0)));
}

// Events with other names are read and dropped, so a test that waits for two of them must ask in
// the order they arrive.
std::optional<Json> next_event(testing::EventStream& events, const std::string& name,
                               milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto data = events.next(left);
    if (!data) return std::nullopt;
    auto event = parse_json_strict(*data);
    if (event.ok() && (*event)["event"] == name) return *event;
  }
  return std::nullopt;
}

}  // namespace talvero::e2e
