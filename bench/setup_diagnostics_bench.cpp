// The diagnostics figures: build_diagnostic_bundle on 30 MB of session logs, which the budget
// cuts to 24 MB (goal: 1.5 s, peak memory growth within three times the budget); a 24 MB PUT to
// a loopback endpoint (goal: 1 s) and the whole send of the bundle; the time in
// which diagnostics_send_bundle hands the dispatcher back (goal: 5 ms); and fill_device_profile
// without nvidia-smi (goal: 20 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_shell_app.h"
#include "talvero/platform/http.h"
#include "talvero/setup/diagnostics/bundle.h"
#include "talvero/setup/diagnostics/upload.h"
#include "talvero/setup/report/device_profile.h"
#include "talvero/shell/dispatcher.h"
#include "testing/loopback_server.h"

namespace talvero::setup::diagnostics {
namespace {

// 15 session logs of 2 MB: log-like lines, some with the home folder and a dictation to redact.
void write_30_mb_of_logs(const testutil::TempDir& dir) {
  std::string line = fmt::format("2025-03-01T10:00:00Z [runtime] loaded {}/model in 2.5 s\n",
                                 (dir / "home/ab").string());
  std::string hallucination = "2025-03-01T10:00:01Z [sidecar] hallucination (repeat): hallo\n";
  std::string log;
  while (log.size() < 2000000) log += (log.size() % 7 == 0 ? hallucination : line);
  log.resize(2000000);
  for (int day = 1; day <= 15; ++day) {
    testutil::write_file(dir / fmt::format("data/logs/talvero-2025-03-{:02}.log", day), log);
  }
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_BuildBundleOf30MbOfLogs(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", (dir / "home/ab").string());
  write_30_mb_of_logs(dir);
  const long rss_before = peak_rss_kib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    auto built = build_diagnostic_bundle(dir / "data", dir / "local", buffer);
    if (!built.ok()) state.SkipWithError(built.error().c_str());
    bytes = buffer.size();
  }
  state.counters["zip_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
}
BENCHMARK(BM_BuildBundleOf30MbOfLogs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The upload's PUT alone, with the client set up as the send sets it: 24 MB that do not
// compress, as a bundle of binary files would be.
void BM_Put24MbOverLoopback(benchmark::State& state) {
  testing::LoopbackServer server;
  server.capture("/talvero-report/", 204);
  std::string body(24000000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.proxy = platform::ProxyPolicy::kNone;
  for (auto _ : state) {
    platform::HttpClient client(options);
    auto sent = client.put(server.url("/talvero-report/diagnose-bench.zip"),
                           {"Content-Type", "application/zip"}, body);
    if (!sent) state.SkipWithError(sent.error().text().c_str());
  }
}
BENCHMARK(BM_Put24MbOverLoopback)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Building and sending the whole bundle to a loopback endpoint.
void BM_SendBundleOf30MbOfLogs(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", (dir / "home/ab").string());
  write_30_mb_of_logs(dir);
  testing::LoopbackServer server;
  server.capture("/talvero-report/", 204);
  for (auto _ : state) {
    auto sent = send_diagnostics(dir / "data", dir / "local", server.url("/talvero-report/"));
    if (!sent.ok()) state.SkipWithError(sent.error().c_str());
  }
}
BENCHMARK(BM_SendBundleOf30MbOfLogs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// From the page's call to the dispatcher being free again; the send goes on in the background
// against an endpoint that never answers.
void BM_SendBundleHandsTheDispatcherBack(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv data("TALVERO_DATA_ROOT", (dir / "data").string());
  testing::LoopbackServer server;
  server.capture("/talvero-report/", testing::LoopbackServer::kNeverAnswer);
  testutil::ScopedEnv base("TALVERO_REPORT_BASE", server.url("/talvero-report/"));
  platform::shell::FakeShellApp app(shell::dispatch_command);
  platform::shell::FakeShell& fake = app.fake;
  std::vector<std::future<std::optional<platform::shell::InvokeAnswer>>> pending;
  for (auto _ : state) {
    pending.push_back(fake.invoke_async("main", "diagnostics_send_bundle"));
    fake.run_pending();
  }
  server.set_capture_status(204);
  for (auto& answer : pending) answer.wait_for(std::chrono::seconds(40));
}
BENCHMARK(BM_SendBundleHandsTheDispatcherBack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FillDeviceProfileWithoutNvidiaSmi(benchmark::State& state) {
  testutil::TempDir dir;
  probe::ProbeHost host;
  host.nvidia_smi = (dir / "no-nvidia-smi").string();
  for (auto _ : state) benchmark::DoNotOptimize(fill_device_profile(host));
}
BENCHMARK(BM_FillDeviceProfileWithoutNvidiaSmi)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup::diagnostics

BENCHMARK_MAIN();
