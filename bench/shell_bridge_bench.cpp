// The web shell's bridge over loopback: invoke round trips per second on one kept-alive
// connection, and the latency of a native event to a listening event stream. Each reports the
// median of its repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/web_shell.h"
#include "testing/loopback_http.h"

namespace {

namespace shell = talvero::platform::shell;
using talvero::Json;

// A running application on the web shell with one window and an "echo" command.
class BridgeApp {
 public:
  // A failed build or an unread shell file leaves file_ empty, which ok() reports. After a failed
  // build no loop thread starts, and the destructor has nothing to stop.
  BridgeApp() {
    shell::ShellConfig config;
    shell::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    config.windows = {main};
    config.permissions.windows_by_command[std::string(shell::kEventListen)] = {"main"};
    shell::Builder builder;
    // Answers every command with its own arguments, so the "settings_load" sent by
    // BM_InvokeRoundTrip runs no settings code and the figure is the bridge's cost.
    builder.invoke_handler([](shell::Invocation& call) {
      call.resolve(call.args());
      return true;
    });
    auto built = builder.build(config, shell::make_web_shell_backend({dir_.path(), 0, false}));
    if (!built) return;
    app_.emplace(std::move(built).value());
    // The thread reaches app_ through this, so app_ must be filled before it starts and stay in
    // place until the destructor has joined it.
    loop_ = std::thread([this] { app_->run(); });
    file_ = talvero::testing::read_web_shell_file((dir_ / "shell-web.json").string());
  }
  ~BridgeApp() {
    // The exit request comes before the join, which waits for run() to return. Destroying a thread
    // still joinable would terminate the process.
    if (app_) app_->handle().request_exit(0);
    if (loop_.joinable()) loop_.join();
  }
  bool ok() const { return file_.has_value(); }
  // Call this and the next two only when ok() is true: they read the optionals unchecked. file_ is
  // set only after app_, so ok() covers both.
  std::uint16_t port() const { return file_->port; }
  const std::string& token() const { return file_->token; }
  shell::App handle() const { return app_->handle(); }

 private:
  talvero::testutil::TempDir dir_;
  std::optional<shell::Application> app_;
  std::thread loop_;
  std::optional<talvero::testing::WebShellFile> file_;
};

void BM_InvokeRoundTrip(benchmark::State& state) {
  BridgeApp app;
  if (!app.ok()) {
    state.SkipWithError("the web shell did not start");
    return;
  }
  talvero::testing::HttpClient client(app.port());
  const std::string body = R"({"window":"main","cmd":"settings_load","args":{"n":1}})";
  const talvero::testing::Headers headers{{"X-Talvero-Token", app.token()},
                                          {"Content-Type", "application/json"}};
  for (auto _ : state) {
    auto reply = client.request("POST", "/__talvero/invoke", headers, body);
    if (!reply || reply->status != 200) {
      state.SkipWithError("invoke failed");
      break;
    }
  }
  // kIsRate divides the count by the elapsed time, wall time here because of UseRealTime: 5000
  // iterations in 2 s give 2500. CPU time would leave out the waits for replies.
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InvokeRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_EventLatency(benchmark::State& state) {
  BridgeApp app;
  if (!app.ok()) {
    state.SkipWithError("the web shell did not start");
    return;
  }
  talvero::testing::EventStream events(app.port(),
                                       "/__talvero/events?window=main&token=" + app.token());
  if (events.status() != 200) {
    state.SkipWithError("no event stream");
    return;
  }
  shell::App handle = app.handle();
  const Json payload{{"level", 0.25}};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)handle.emit("runtime:peak", payload);
    // Each event is awaited before the next emit, so a single one is in flight. A loss ends the
    // loop, since a late event could otherwise be timed against a later emit.
    auto got = events.next(std::chrono::seconds(5));
    auto took = std::chrono::steady_clock::now() - start;
    if (!got) {
      state.SkipWithError("event lost");
      break;
    }
    // UseManualTime below takes its timing from this call, in seconds: 180 us is passed as
    // 0.00018.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_EventLatency)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
