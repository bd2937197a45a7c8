// The web shell in-process: token file, files and policy, the access checks of the bridge, page
// calls, events, window operations and the tray, over real loopback HTTP.
#include "talvero/platform/web_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/platform/shell/builder.h"
#include "testing/loopback_http.h"
#include "testing/memory_assets.h"
#include "x11/x11_monitors.h"
#include "x11/xvfb_display.h"

namespace talvero::platform::shell {
namespace {

using testing::EventStream;
using testing::Headers;
using testing::HttpClient;
using testing::MemoryAssets;

// Windows start hidden, so a later visible == true can come only from the "show" operation and not
// from the initial state.
WindowConfig window(std::string label, std::string page) {
  WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.visible = false;
  return w;
}

// Mixes a bare LF, a CRLF and a two-byte UTF-8 letter, so a newline or charset conversion on the
// way to the client would break the comparison with the served body.
const std::string kPage = std::string("<!doctype html>\n<script src=\"/__talvero/bridge.js\">") +
                          "</script>\r\n<p>\xc3\xa4\x00</p>";

// Runs a real server for each test: SetUp builds the application, starts its loop on a second
// thread and learns port and token from the token file, as an outside client would. Test bodies
// then talk to it over HTTP or through app_->handle(). Tests that end the loop themselves join
// loop_, which TearDown allows for.
class WebShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto assets = std::make_shared<MemoryAssets>();
    assets->files["/index.html"] = kPage;
    assets->files["/assets/app.js"] = "console.log(1)";
    // This hash must turn up in the script-src part of the policy header, which the file test
    // looks for.
    assets->hashes = {{CspHash::Kind::kScript, "'sha256-AAAA'"}};
    ShellConfig config;
    config.version = "0.1.93";
    config.windows = {window("main", "index.html"), window("overlay", "overlay.html"),
                      window("correction", "correction.html")};
    config.assets = assets;
    // "correction" is left out of the table on purpose: it exists, but listening to events and
    // minimizing must be refused for it. "echo" is not listed at all and is still answered for
    // main and overlay.
    for (auto cmd : {kAppVersion, kEventListen, kEventUnlisten, kWindowOuterPosition,
                     kWindowStartDragging, kWindowMinimize}) {
      config.permissions.windows_by_command[std::string(cmd)] = {"main", "overlay"};
    }
    Builder b;
    b.invoke_handler([this](Invocation& call) {
      // Returning false says the command is not this handler's; for "nope" the page then gets
      // "Command nope not found".
      if (call.command() != "echo" && call.command() != "echo_text") return false;
      // Counted before answering, so a test can show that a refused request never got as far as
      // the handler.
      ++runs_;
      Json value{{"args", call.args()}, {"window", call.window_label()}};
      // The two commands give the same value by the two ways of answering, as a Json value and as
      // ready text, and CallsAnswerValuesAndErrors expects equal replies.
      if (call.command() == "echo_text") {
        call.resolve_json_text(to_compact_json(value));
      } else {
        call.resolve(std::move(value));
      }
      return true;
    });
    auto built = b.build(config, make_web_shell_backend({dir_.path(), 0, false}));
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_.emplace(std::move(built).value());
    // run() blocks until an exit is requested, hence the thread. exit_code_ is a plain int written
    // there, so it may be read only after loop_ has been joined.
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
    // Read without waiting for the loop thread, so the file has to be in place once build() has
    // returned.
    auto file = testing::read_web_shell_file((dir_ / "shell-web.json").string());
    ASSERT_TRUE(file.has_value());
    port_ = file->port;
    token_ = file->token;
  }
  // Also runs when an ASSERT in SetUp failed, so app_ may be empty and the thread may never have
  // started. The join must come before the members go, since a joinable std::thread terminates the
  // process when destroyed.
  void TearDown() override {
    if (app_) app_->handle().request_exit(0);
    if (loop_.joinable()) loop_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::optional<testing::HttpReply> post(const std::string& path, const Json& body,
                                         Headers headers) {
    return client().request("POST", path, headers, to_compact_json(body));
  }
  Headers with_token() const { return {{"X-Talvero-Token", token_}}; }
  // Made on first use because port_ is known only after SetUp. Later calls share the one
  // kept-alive connection.
  HttpClient& client() {
    if (!client_) client_ = std::make_unique<HttpClient>(port_);
    return *client_;
  }

  // Declared first and so destroyed last: the folder outlives the application that keeps its token
  // file there.
  talvero::testutil::TempDir dir_;
  std::optional<Application> app_;
  std::thread loop_;
  int exit_code_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  // Atomic because the handler counts on a thread other than the one that runs the test body.
  std::atomic<int> runs_{0};
  std::unique_ptr<HttpClient> client_;
};

TEST_F(WebShellTest, TheTokenFileIsPrivateAndNamesThisServer) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "shell-web.json").c_str(), &st), 0);
  // The mask strips the file type bits: a regular file's 0100600 becomes 0600, read and write for
  // the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = testing::read_web_shell_file((dir_ / "shell-web.json").string());
  // The server runs inside the test process, so its pid is our own.
  EXPECT_EQ(file->pid, ::getpid());
  EXPECT_EQ(file->token.size(), 64u);
  app_->handle().request_exit(0);
  // The removal of the file is checked after the join, when run() has returned; checking earlier
  // would race with the shutdown.
  loop_.join();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shell-web.json"));
}

// The menu handler asks for the exit while the click's own request is still open, so the shutdown
// must not cut off the reply that is on its way.
TEST_F(WebShellTest, TheAnswerToAQuitStillReachesThePage) {
  TrayConfig tray;
  tray.id = "main";
  tray.menu = {MenuItem::item("quit-app", "Beenden")};
  tray.on_menu_event = [](App& app, const std::string&) { app.request_exit(0); };
  ASSERT_TRUE(app_->handle().create_tray(tray).ok());
  auto reply = post("/__talvero/tray", Json{{"item", "quit-app"}}, with_token());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  loop_.join();
  // exit_code_ starts at -1, so 0 shows that run() returned with the code passed to request_exit.
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(WebShellTest, FilesAreServedByteForByteAndPagesCarryThePolicy) {
  auto page = client().request("GET", "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kPage);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page->headers["content-security-policy"].find("script-src 'self' 'sha256-AAAA'"),
            std::string::npos);
  // The root path stands for index.html.
  EXPECT_EQ(client().request("GET", "/")->body, kPage);
  // The query takes no part in the file lookup. The policy header belongs to pages, so a script
  // must come without it.
  auto script = client().request("GET", "/assets/app.js?v=1");
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->headers.count("content-security-policy"), 0u);
  EXPECT_EQ(client().request("GET", "/assets/missing.js")->status, 404);
  // A trailing slash is not trimmed away: the path has to name the file exactly.
  EXPECT_EQ(client().request("GET", "/index.html/")->status, 404);
  EXPECT_EQ(client().request("POST", "/index.html")->status, 405);

  // A script tag cannot send the token header, so the bridge script is served without credentials.
  // For that reason the token must not appear in its text.
  auto bridge = client().request("GET", "/__talvero/bridge.js");
  EXPECT_EQ(bridge->status, 200);
  EXPECT_NE(bridge->body.find("__TALVERO__"), std::string::npos);
  EXPECT_EQ(bridge->body.find(token_), std::string::npos);
}

// Each bridge endpoint has to turn the request down before acting on it; the run counter proves
// that for the commands.
TEST_F(WebShellTest, BridgeRequestsWithoutTheRightCredentialsAreRefusedAndRunNothing) {
  // As long as the real token, so it can fail only on its content; the "short token" case covers
  // the length.
  std::string wrong_token(token_.size(), 'f');
  std::string port = std::to_string(port_);
  // From "token twice" on the token itself is right, so the 403 must come from the doubled header,
  // the Host or the Origin. A Host given here replaces the client's default one.
  const std::vector<std::pair<std::string, Headers>> cases = {
      {"no token", {}},
      {"wrong token", {{"X-Talvero-Token", wrong_token}}},
      {"short token", {{"X-Talvero-Token", token_.substr(0, 10)}}},
      {"token twice", {{"X-Talvero-Token", token_}, {"X-Talvero-Token", token_}}},
      {"foreign host", {{"X-Talvero-Token", token_}, {"Host", "evil.example:" + port}}},
      {"other port", {{"X-Talvero-Token", token_}, {"Host", "127.0.0.1:1"}}},
      {"empty host", {{"X-Talvero-Token", token_}, {"Host", ""}}},
      {"foreign origin", {{"X-Talvero-Token", token_}, {"Origin", "http://evil.example"}}},
      {"null origin", {{"X-Talvero-Token", token_}, {"Origin", "null"}}},
      {"other scheme", {{"X-Talvero-Token", token_}, {"Origin", "https://127.0.0.1:" + port}}},
  };
  Json call{{"window", "main"}, {"cmd", "echo"}, {"args", Json::object()}};
  for (const auto& [name, headers] : cases) {
    EXPECT_EQ(post("/__talvero/invoke", call, headers)->status, 403) << name;
    EXPECT_EQ(post("/__talvero/window", Json{{"window", "main"}, {"op", "hide"}}, headers)->status,
              403)
        << name;
    EXPECT_EQ(post("/__talvero/tray", Json{{"item", "quit-app"}}, headers)->status, 403) << name;
  }
  // A custom header makes browsers ask with OPTIONS before a cross-origin call. A 403 fails that
  // preflight, so the real request is not sent.
  EXPECT_EQ(client().request("OPTIONS", "/__talvero/invoke")->status, 403);
  // The event stream takes its token in the query, because a browser's EventSource cannot set
  // request headers.
  EventStream refused(port_, "/__talvero/events?window=main&token=" + wrong_token);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(runs_, 0);

  // The counterpart to the refusals: localhost is accepted as a host name when Origin matches it,
  // and the counter goes from 0 to 1.
  Headers local{{"X-Talvero-Token", token_},
                {"Host", "localhost:" + port},
                {"Origin", "http://localhost:" + port}};
  auto accepted = post("/__talvero/invoke", call, local);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(runs_, 1);
}

TEST_F(WebShellTest, CallsAnswerValuesAndErrors) {
  // A value, or the same written as JSON text.
  for (const char* cmd : {"echo", "echo_text"}) {
    // An umlaut, an emoji outside the basic plane and a newline must survive parsing, the handler
    // and serializing unchanged.
    auto echo =
        post("/__talvero/invoke",
             Json{{"window", "overlay"}, {"cmd", cmd}, {"args", {{"x", "ä😀\n"}}}}, with_token());
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(parse_json_strict(echo->body).value(),
              (Json{{"ok", true}, {"value", {{"args", {{"x", "ä😀\n"}}}, {"window", "overlay"}}}}))
        << cmd;
  }
  auto unknown = post("/__talvero/invoke", Json{{"window", "main"}, {"cmd", "nope"}}, with_token());
  EXPECT_EQ(parse_json_strict(unknown->body).value(),
            (Json{{"ok", false}, {"error", "Command nope not found"}}));
  // Cut-off JSON and, below, a call without "window" are errors of the request and get 400, unlike
  // an unknown command, which gets a normal body with "ok": false.
  EXPECT_EQ(client().request("POST", "/__talvero/invoke", with_token(), "{\"window\":")->status,
            400);
  EXPECT_EQ(post("/__talvero/invoke", Json{{"cmd", "echo"}}, with_token())->status, 400);
}

// A body over the limit is answered with 413 before it is read; the rest of it is drained, so
// the answer reaches a client that sends the whole body before it reads.
TEST_F(WebShellTest, ABodyOverTheLimitIsAnswered413) {
  // 9 MiB, 9437184 bytes. The body is blank, so the size has to be what decides the answer.
  const std::string body(9 * 1024 * 1024, ' ');
  // The client sends the whole body before it reads. If the server closed with bytes still unread,
  // the kernel would reset the connection and the answer would be lost, which shows here as
  // nullopt.
  auto reply = client().request("POST", "/__talvero/invoke", with_token(), body);
  ASSERT_TRUE(reply.has_value()) << "the connection was reset before the answer";
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(runs_, 0);
  // A fresh client, so the result does not depend on what became of the first connection. The call
  // has no "args", which is allowed.
  auto next = HttpClient(port_).request("POST", "/__talvero/invoke", with_token(),
                                        to_compact_json(Json{{"window", "main"}, {"cmd", "echo"}}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200) << "the server serves on";
}

// The strict reader's words come back as the 400 answer, naming the duplicate key.
TEST_F(WebShellTest, ARequestWithADuplicateKeyIsRefusedNamingIt) {
  // The second case hides the duplicate inside "args", so nested objects are checked too. The last
  // one is valid JSON of the wrong shape and gets other words.
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  } cases[] = {
      {"/__talvero/invoke", R"({"window": "main", "cmd": "echo", "cmd": "quit"})",
       R"(invalid JSON: duplicate key "cmd")"},
      {"/__talvero/invoke", R"({"window": "main", "cmd": "echo", "args": {"x": 1, "x": 2}})",
       R"(invalid JSON: duplicate key "x")"},
      {"/__talvero/window", R"({"window": "main", "op": "show", "op": "hide"})",
       R"(invalid JSON: duplicate key "op")"},
      {"/__talvero/tray", R"({"item": "show-main", "item": "quit-app"})",
       R"(invalid JSON: duplicate key "item")"},
      {"/__talvero/invoke", R"(["main", "echo"])", "expected a JSON object"},
  };
  for (const Case& c : cases) {
    auto reply = client().request("POST", c.path, with_token(), c.body);
    ASSERT_TRUE(reply.has_value()) << c.body;
    EXPECT_EQ(reply->status, 400) << c.body;
    EXPECT_EQ(reply->body, c.answer) << c.body;
  }
  // Neither of two duplicate values is picked: taking the first "cmd" would have run "echo" and
  // counted.
  EXPECT_EQ(runs_, 0);
}

TEST_F(WebShellTest, NativeEventsReachEveryListeningStream) {
  // The constructor returns once the answer's head has arrived, so both streams are open before
  // emit; an event sent earlier could be missed.
  EventStream main(port_, "/__talvero/events?window=main&token=" + token_);
  EventStream overlay(port_, "/__talvero/events?window=overlay&token=" + token_);
  ASSERT_EQ(main.status(), 200);
  ASSERT_EQ(overlay.status(), 200);
  ASSERT_TRUE(app_->handle().emit("runtime:state", Json{{"state", "recording"}}).ok());
  const std::string expected = R"({"event":"runtime:state","payload":{"state":"recording"}})";
  EXPECT_EQ(main.next(std::chrono::seconds(5)), expected);
  EXPECT_EQ(overlay.next(std::chrono::seconds(5)), expected);

  // A window that is not configured gives 404, while one that exists without the right to listen
  // gives 403.
  EventStream nobody(port_, "/__talvero/events?window=settings&token=" + token_);
  EXPECT_EQ(nobody.status(), 404);
  EventStream not_allowed(port_, "/__talvero/events?window=correction&token=" + token_);
  EXPECT_EQ(not_allowed.status(), 403);
}

TEST_F(WebShellTest, WindowOperationsFollowThePermissionTable) {
  // Posts one operation as the given window with the valid token and returns the parsed answer, so
  // the checks below are about the window's rights and not the credentials.
  auto op = [&](const std::string& window, const std::string& name) {
    return parse_json_strict(
               post("/__talvero/window", Json{{"window", window}, {"op", name}}, with_token())
                   ->body)
        .value();
  };
  EXPECT_EQ(op("main", "show"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(op("main", "minimize"), (Json{{"ok", true}, {"value", nullptr}}));
  // One state answer shows both earlier operations: a minimized window still counts as visible.
  Json state = op("main", "state")["value"];
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["minimized"], true);
  EXPECT_EQ(op("main", "outer_position")["value"], (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(op("overlay", "start_dragging")["ok"], true);
  EXPECT_EQ(op("correction", "minimize"),
            (Json{{"ok", false}, {"error", "window:minimize not allowed on window correction"}}));
  // Asks the native side as well, to show that the refused minimize had no effect and not merely
  // an error text.
  EXPECT_FALSE(app_->handle().get_window("correction")->is_minimized().value());
  EXPECT_EQ(op("settings", "show")["error"], "window not found: settings");
  EXPECT_EQ(op("main", "maximize")["error"], "unknown window op: maximize");
}

TEST_F(WebShellTest, TrayClicksReachTheMenuHandler) {
  // Carries the id from the handler's thread to this one. A promise can be set once, so a second
  // click reaching the handler would throw.
  std::promise<std::string> clicked;
  TrayConfig tray;
  tray.id = "main";
  tray.menu = {MenuItem::item("show-main", "Hauptfenster anzeigen"), MenuItem::separator_item(),
               MenuItem::item("quit-app", "Beenden")};
  tray.on_menu_event = [&](App&, const std::string& id) { clicked.set_value(id); };
  // A click with no tray in place is answered with "ok": false and does not reach a handler.
  auto unknown = post("/__talvero/tray", Json{{"item", "quit-app"}}, with_token());
  EXPECT_EQ(parse_json_strict(unknown->body).value()["ok"], false);  // no tray yet
  ASSERT_TRUE(app_->handle().create_tray(tray).ok());
  // An empty id is refused even though the menu now exists.
  EXPECT_EQ(parse_json_strict(post("/__talvero/tray", Json{{"item", ""}}, with_token())->body)
                .value()["ok"],
            false);
  auto ok = post("/__talvero/tray", Json{{"item", "show-main"}}, with_token());
  EXPECT_EQ(parse_json_strict(ok->body).value(), (Json{{"ok", true}, {"value", nullptr}}));
  // The test does not assume that the handler has run by the time the answer is back; it waits up
  // to five seconds for it.
  auto got = clicked.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), "show-main");
}

TEST(WebShellMonitors, ComeFromTheXDisplayWhenOneOpens) {
  // Declared before the environment override and the source, so the X server is stopped last,
  // after the source is gone and DISPLAY is restored.
  talvero::platform::XvfbDisplay x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  talvero::testutil::ScopedEnv display("DISPLAY", x.name());
  x11::MonitorSource source(true);
  ASSERT_TRUE(source.has_display());
  auto monitors = source.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(monitors[0].position, (PhysicalPosition{0, 0}));
  // Nothing on this bare display reserves space for a panel, so the work area is the whole screen.
  EXPECT_EQ(monitors[0].work_area_size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  auto cursor = source.cursor();
  // Where the pointer starts is left open; it just has to lie on the screen, x from 0 to 1279 and
  // y from 0 to 799.
  EXPECT_TRUE(cursor.x >= 0 && cursor.x < 1280 && cursor.y >= 0 && cursor.y < 800);
}

// With no display opened the source still reports a monitor and a cursor at the origin, so callers
// need no special case for an empty list.
TEST(WebShellMonitors, WithoutADisplayThereIsOneFullHdMonitor) {
  x11::MonitorSource source(false);
  EXPECT_FALSE(source.has_display());
  auto monitors = source.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  EXPECT_EQ(source.cursor(), (CursorPosition{0, 0}));
}

TEST(WebShellPort, ComesFromTheEnvironment) {
  {
    // nullopt removes the variable for this scope. An unset port is a success with value 0, not an
    // error.
    talvero::testutil::ScopedEnv unset("TALVERO_SHELL_PORT", std::nullopt);
    EXPECT_EQ(web_shell_port_from_environment().value(), 0);
  }
  talvero::testutil::ScopedEnv set("TALVERO_SHELL_PORT", "8123");
  EXPECT_EQ(web_shell_port_from_environment().value(), 8123);
  // 65536 is one above the largest port. "80x" and " 80" would pass a lenient number parser that
  // skips leading blanks or stops at the first non-digit.
  for (const char* bad : {"-1", "65536", "80x", " 80"}) {
    talvero::testutil::ScopedEnv b("TALVERO_SHELL_PORT", bad);
    EXPECT_FALSE(web_shell_port_from_environment().ok()) << bad;
  }
}

}  // namespace
}  // namespace talvero::platform::shell
