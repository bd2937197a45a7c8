// The shell test program on the web backend, driven over loopback HTTP as a browser and the
// desktop would: pages, the bridge's access checks, events, the tray, the second start, and the
// bridge script itself in headless Chromium.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "shell_process.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"

namespace talvero::testing {
namespace {

namespace fs = std::filesystem;

// Starts the real program as a child process for each test and checks it from outside, through its
// HTTP replies, its exit code and the files in its directory. Setup waits for the program's
// published record, whose port and token then address and authorise the requests. Tests post JSON
// to the command, window and tray endpoints, and a one-way event stream or a browser covers what a
// single reply cannot show. The browser tests skip themselves when their tools are absent.
class ShellE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<ShellProcess>(SHELL_TEST_APP, dir_.path());
    auto file = app_->wait_until_serving(std::chrono::seconds(120));
    // A fatal failure here keeps the test body from running, so the tests can use `file_` and
    // `client_` without checking them.
    ASSERT_TRUE(file.has_value()) << "the shell test program did not start serving";
    file_ = *file;
    client_ = std::make_unique<HttpClient>(file_.port);
  }

  // The headers are the caller's choice, so a test can omit the token or send a wrong one;
  // `token()` supplies the valid one.
  std::optional<HttpReply> post(const std::string& path, const Json& body, const Headers& headers) {
    return client_->request("POST", path, headers, to_compact_json(body));
  }
  Headers token() const { return {{"X-Talvero-Token", file_.token}}; }
  // A missing reply or a status other than 200 becomes a JSON string, which cannot equal the
  // objects the tests expect.
  Json answer(const std::optional<HttpReply>& r) {
    if (!r || r->status != 200) return Json("HTTP failure");
    return parse_json_strict(r->body).value();
  }

  // Declared first and so destroyed last: the directory outlives the process that works in it.
  talvero::testutil::TempDir dir_;
  std::unique_ptr<ShellProcess> app_;
  WebShellFile file_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(ShellE2e, PagesAreServedByteForByteAndUnknownPathsAreNotFound) {
  for (const char* path : {"/index.html", "/overlay.html", "/correction.html",
                           "/assets/app-0a1b2c3d.js", "/brand/logo.png"}) {
    auto reply = client_->request("GET", path);
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->status, 200) << path;
    // Without `substr(1)` the leading slash would make the path absolute, and `/` would then
    // discard the fixture directory.
    EXPECT_EQ(reply->body, talvero::testutil::read_file(fs::path(SHELL_FIXTURE_APP) /
                                                        std::string(path).substr(1)))
        << path;
  }
  auto page = client_->request("GET", "/index.html");
  // Only the prefix of the hash source is matched, so the digest may change with the page.
  EXPECT_NE(page->headers["content-security-policy"].find("'sha256-"), std::string::npos);
  for (const char* path : {"/missing.html", "/assets/app.js", "/../index.html", "/__talvero/x"}) {
    auto reply = client_->request("GET", path);
    // These requests carry no token: under `/__talvero/` that gives 403, while the other three
    // paths give 404.
    EXPECT_EQ(reply->status, std::string(path) == "/__talvero/x" ? 403 : 404) << path;
  }
}

TEST_F(ShellE2e, CommandsWithoutTokenOrFromElsewhereAreRefusedAndRunNothing) {
  std::string port = std::to_string(file_.port);
  // The last two cases carry the valid token, so only the Host or the Origin can cause their
  // refusal.
  const std::vector<std::pair<std::string, Headers>> refused = {
      {"without token", {}},
      {"wrong token", {{"X-Talvero-Token", std::string(64, '0')}}},
      {"wrong host", {{"X-Talvero-Token", file_.token}, {"Host", "attacker.example:" + port}}},
      {"foreign origin", {{"X-Talvero-Token", file_.token}, {"Origin", "http://attacker.example"}}},
  };
  for (const auto& [name, headers] : refused) {
    auto reply =
        post("/__talvero/invoke",
             Json{{"window", "main"}, {"cmd", "touch"}, {"args", {{"name", name}}}}, headers);
    ASSERT_TRUE(reply.has_value()) << name;
    EXPECT_EQ(reply->status, 403) << name;
    // The case name is also the file name, so a command that ran despite its 403 would leave its
    // own trace, such as `touched-wrong host`.
    EXPECT_FALSE(fs::exists(dir_ / ("touched-" + name))) << name;
  }
  auto quit = post("/__talvero/tray", Json{{"item", "quit-app"}}, {});
  EXPECT_EQ(quit->status, 403);
  EXPECT_EQ(app_->wait_exit(std::chrono::milliseconds(200)), std::nullopt);  // still running

  // The same command with the token does create its file, which shows that the missing files above
  // come from the refusal.
  auto allowed =
      post("/__talvero/invoke",
           Json{{"window", "main"}, {"cmd", "touch"}, {"args", {{"name", "ok"}}}}, token());
  EXPECT_EQ(answer(allowed), (Json{{"ok", true}, {"value", true}}));
  EXPECT_TRUE(fs::exists(dir_ / "touched-ok"));
}

TEST_F(ShellE2e, ANativelyEmittedEventReachesAListeningClient) {
  // The stream is open before the event is emitted, so the event cannot be missed. It listens as
  // `overlay` while the command comes from `main`.
  EventStream events(file_.port, "/__talvero/events?window=overlay&token=" + file_.token);
  ASSERT_EQ(events.status(), 200);
  auto sent = post("/__talvero/invoke",
                   Json{{"window", "main"},
                        {"cmd", "emit_later"},
                        {"args", {{"event", "runtime:peak"}, {"payload", {{"level", 0.5}}}}}},
                   token());
  EXPECT_EQ(answer(sent), (Json{{"ok", true}, {"value", nullptr}}));
  auto event = events.next(std::chrono::seconds(10));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(parse_json_strict(*event).value(),
            (Json{{"event", "runtime:peak"}, {"payload", {{"level", 0.5}}}}));
}

TEST_F(ShellE2e, TheTrayQuitEndsTheProgramWithZero) {
  EXPECT_EQ(answer(post("/__talvero/tray", Json{{"item", "quit-app"}}, token())),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app_->wait_exit(std::chrono::seconds(10)), 0);
  // The record goes away with the program, so a later reader does not find the port of an ended
  // process.
  EXPECT_FALSE(fs::exists(dir_ / "shell-web.json"));
}

TEST_F(ShellE2e, ASecondStartHandsItsArgumentsOverAndEndsWithZero) {
  auto state = [&] {
    return answer(post("/__talvero/window", Json{{"window", "main"}, {"op", "state"}}, token()));
  };
  // The window starts hidden, so its being visible later is the effect of the second start.
  EXPECT_EQ(state()["value"]["visible"], false);
  ShellProcess second(SHELL_TEST_APP, dir_.path(), {"--background"});
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 0);
  std::string log;
  // The log may appear after the second process has ended, so this polls for up to 200 x 10 ms,
  // about 2 seconds.
  for (int i = 0; i < 200 && log.empty(); ++i) {
    log = talvero::testutil::read_file(dir_ / "second-starts.log");
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log.find(" --background"), std::string::npos) << log;
  Json main = state()["value"];
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], true);
  auto file = read_web_shell_file((dir_ / "shell-web.json").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->pid, app_->pid());  // the second start never served
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  // A failed start and a command without output both give an empty string, and the exit status is
  // dropped, so callers judge by the text alone.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The text the page shows in #out, read through headless Chromium.
std::string page_text(const std::string& url) {
  // The quotes keep the shell from interpreting characters in the URL. After 60 seconds `timeout`
  // ends the run, and the caller's text comparison then fails.
  return run("timeout 60 node " + std::string(SHELL_BRIDGE_PAGE_SCRIPT) + " '" + url +
             "' 2>/dev/null");
}

bool have_browser() {
  // `command -v` prints nothing when node is not found.
  return fs::exists("/usr/bin/chromium") && fs::exists(SHELL_PLAYWRIGHT) &&
         run("command -v node") != "";
}

TEST_F(ShellE2e, TheBridgeWorksInABrowser) {
  if (!have_browser()) GTEST_SKIP() << "no chromium, node or playwright-core";
  std::string text = page_text("http://127.0.0.1:" + std::to_string(file_.port) +
                               "/index.html#token=" + file_.token);
  ASSERT_EQ(text.rfind("RESULT ", 0), 0u) << text;
  // Skips the 7 characters of "RESULT ", checked just above.
  Json result = parse_json_strict(text.substr(7)).value();
  EXPECT_EQ(result["label"], "main");
  EXPECT_EQ(result["version"], "0.1.93");
  EXPECT_EQ(result["echo"], (Json{{"args", {{"x", "ä"}}}, {"window", "main"}}));
  EXPECT_EQ(result["refused"], "Command no_such_command not found");
  EXPECT_EQ(result["event"], (Json{{"event", "fixture:ping"}, {"payload", {{"n", 7}}}}));
  EXPECT_TRUE(result["position"].contains("x"));
  auto state =
      answer(post("/__talvero/window", Json{{"window", "main"}, {"op", "state"}}, token()));
  // Asked of the program after the browser run, so this is the native window's state and not the
  // page's own view.
  EXPECT_EQ(state["value"]["minimized"], true);
}

TEST_F(ShellE2e, APageWithoutTheTokenRunsWithoutNativePresence) {
  if (!have_browser()) GTEST_SKIP() << "no chromium, node or playwright-core";
  EXPECT_EQ(page_text("http://127.0.0.1:" + std::to_string(file_.port) + "/index.html"),
            "no native presence\n");
}

}  // namespace
}  // namespace talvero::testing
