// Install reports: the upload's PUT round trip over loopback (plain, and TLS with a new
// handshake each call, as every upload builds a fresh client), the write of latest-install.json
// with its flushes, and the strict read of the same file. Each line shows its goal as the label.
#include <benchmark/benchmark.h>

#include "talvero/bootwell/report/install_report.h"
#include "talvero/bootwell/report/report_upload.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell {
namespace {

// Fixed values, so calls with the same count give equal reports. The times agree with one another:
// 1700000600 - 1700000000 is the duration of 600, and step i spans one second from 1700000000 + i.
// The index in the step text keeps the steps distinct.
InstallSnapshot report_with_steps(int steps) {
  InstallSnapshot s;
  s.run_id = "0123456789abcdef0123456789abcdef";
  s.package = "nvidia-gpu";
  s.status = InstallStatus::kRunning;
  s.stage = "download";
  s.progress_percent = 40;
  s.started_at_unix_seconds = 1700000000;
  s.updated_at_unix_seconds = 1700000600;
  s.duration_seconds = 600;
  s.bytes_downloaded = 123456789;
  s.bytes_total = 987654321;
  for (int i = 0; i < steps; ++i) {
    s.steps.push_back({"download", "PyTorch wird geladen (" + std::to_string(i) + " von 40).",
                       1700000000u + i, 1700000001u + i, 1});
  }
  return s;
}

// About 2 KB in the upload form.
InstallSnapshot two_kilobyte_report() {
  // Starts from one step because the loop copies the last one, and back() on an empty list is
  // undefined. The loop measures the serialized upload form and stops at the first length of 2048
  // bytes or more.
  InstallSnapshot s = report_with_steps(1);
  while (install_snapshot_upload_form(s).size() < 2048) s.steps.push_back(s.steps.back());
  return s;
}

// Server, endpoint and report are built before the loop, so the timing covers the upload calls
// alone.
void upload_round_trip(benchmark::State& state, bool tls) {
  testing::LoopbackServer server({.tls = tls});
  server.capture("/talvero-report/", 204);
  ReportEndpoint endpoint{server.url("/talvero-report/"), server.ca_file()};
  InstallSnapshot s = two_kilobyte_report();
  for (auto _ : state) {
    if (!upload_install_report(endpoint, "r.json", s).ok()) state.SkipWithError("upload failed");
  }
  state.SetLabel(tls ? "goal: median <= 25 ms" : "goal: median <= 5 ms");
}

void BM_UploadPlainHttp(benchmark::State& state) { upload_round_trip(state, false); }
void BM_UploadHttpsNewHandshake(benchmark::State& state) { upload_round_trip(state, true); }

void BM_WriteLatestInstall40Steps(benchmark::State& state) {
  testutil::TempDir dir;
  // One report serves all iterations, so from the second on each write meets the file the previous
  // one left.
  InstallSnapshot s = report_with_steps(40);
  for (auto _ : state) {
    if (!write_latest_install(dir.path(), s).ok()) state.SkipWithError("write failed");
  }
  state.SetLabel("goal: median <= 5 ms (fsync included)");
}

void BM_StrictRead40Steps(benchmark::State& state) {
  testutil::TempDir dir;
  if (!write_latest_install(dir.path(), report_with_steps(40)).ok()) {
    state.SkipWithError("write failed");
  }
  for (auto _ : state) {
    // Reading the file is part of the timed work, along with the parsing; the write above ran
    // once, before the loop.
    auto r = parse_install_snapshot(testutil::read_file(dir / std::string(kLatestInstallFile)));
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("goal: median <= 1 ms");
}

BENCHMARK(BM_UploadPlainHttp)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UploadHttpsNewHandshake)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteLatestInstall40Steps)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Shown in microseconds, so the label's goal of 1 ms is 1000 in this column.
BENCHMARK(BM_StrictRead40Steps)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::bootwell

// The goals are only labels here: a missed one does not change the exit status.
BENCHMARK_MAIN();
