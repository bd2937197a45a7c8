// check_and_stage_update of a 100 MB package from a loopback update host: the manifest, the
// download, its signature check and the fsync'd store with the signature beside it. Goals:
// 1.5 s (median) and a peak memory growth of at most the package's size + 10 %
// (`peak_growth_MB`, from the process's high-water mark reset before the check).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/platform/base64.h"
#include "talvero/setup/update/update_check.h"
#include "talvero/store/session_log.h"
#include "testing/loopback_server.h"
#include "testing/minisign_signer.h"

namespace talvero::setup {
namespace {

constexpr std::size_t kPackageBytes = 100u << 20;

// A line of /proc/self/status ("VmHWM", "VmRSS") in MB.
double status_mb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_HundredMegabytePackage(benchmark::State& state) {
  testutil::TempDir dir;
  testutil::ScopedEnv root("TALVERO_DATA_ROOT", (dir / "roaming").string());
  testutil::ScopedEnv endpoint("TALVERO_UPDATE_ENDPOINT", std::nullopt);
  store::open_session_log({.redirect_standard_streams = false});
  testing::LoopbackServer server;
  testing::MinisignTestKey signer;
  std::string signature;
  {
    const std::string package(kPackageBytes, 'p');
    testutil::write_file(dir / "Talvero-0.1.94.sh", package);
    signature = signer.sign(package);
  }
  ::malloc_trim(0);
  server.serve_file("/p/Talvero-0.1.94.sh", dir / "Talvero-0.1.94.sh");
  const std::string manifest =
      to_compact_json(Json{{"version", "0.1.94"},
                           {"url", server.url("/p/Talvero-0.1.94.sh")},
                           {"signature", platform::base64_encode(signature)}});
  server.route("/u", [manifest](const testing::LoopbackRequest&) {
    return testing::LoopbackReply::with_body(200, manifest);
  });
  const platform::shell::UpdaterSettings settings{
      {server.url("/u")}, signer.public_key_base64(), "0.1.93"};
  UpdateCheckOptions options;
  options.ready_dir = dir / "update-bereit";
  options.key = platform::decode_minisign_public_key(signer.public_key_base64()).value();
  options.build_updater = [&settings](std::chrono::milliseconds timeout) {
    return platform::shell::build_updater(settings, timeout);
  };

  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(options.ready_dir, ec);
    ::malloc_trim(0);
    const double before = status_mb("VmRSS");
    reset_peak_memory();
    state.ResumeTiming();
    check_and_stage_update(options);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, status_mb("VmHWM") - before);
    if (fs::file_size(options.ready_dir / "Talvero-0.1.94.exe", ec) != kPackageBytes) {
      state.SkipWithError("the package was not staged");
    }
    state.ResumeTiming();
  }
  state.counters["peak_growth_MB"] = peak_growth;
  state.counters["package_MB"] = static_cast<double>(kPackageBytes) / (1 << 20);
  store::close_session_log();
}
BENCHMARK(BM_HundredMegabytePackage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

BENCHMARK_MAIN();
