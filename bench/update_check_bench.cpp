// check_and_stage_update of a 100 MB package from a loopback update host: the manifest, the
// download streamed into its partial file and hashed as it arrives, the signature check, and the
// fsync'd store with the signature beside it. Goals: 1.5 s (median) and a peak memory growth of
// at most the package's size + 10 % (`peak_growth_MB`, from the process's high-water mark reset
// before the check). The check is also shown beside its floor measured in the same run: the same
// transfer hashed and written to a file as it arrives, and fsync'd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "bench_floors.h"
#include "talvero/common/json.h"
#include "talvero/platform/base64.h"
#include "talvero/platform/http.h"
#include "talvero/setup/update/update_check.h"
#include "talvero/store/session_log.h"
#include "testing/loopback_server.h"
#include "update_bench_package.h"

namespace talvero::setup {
namespace {

using bench::kPackageBytes;

// A line of /proc/self/status ("VmHWM", "VmRSS") in MB.
double status_mb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The update host: the manifest at /u offering the package, served at /p/Talvero-0.1.94.sh.
struct UpdateHost {
  UpdateHost() {
    server.serve_file("/p/Talvero-0.1.94.sh", package.file());
    const std::string manifest =
        to_compact_json(Json{{"version", bench::kPackageVersion},
                             {"url", package_url()},
                             {"signature", platform::base64_encode(package.signature())}});
    server.route("/u", [manifest](const testing::LoopbackRequest&) {
      return testing::LoopbackReply::with_body(200, manifest);
    });
  }
  std::string package_url() const { return server.url("/p/Talvero-0.1.94.sh"); }

  testutil::TempDir dir;
  bench::SignedPackage package{dir / "Talvero-0.1.94.sh"};
  testing::LoopbackServer server;
};

void BM_HundredMegabytePackage(benchmark::State& state) {
  UpdateHost host;
  testutil::ScopedEnv root("TALVERO_DATA_ROOT", (host.dir / "roaming").string());
  testutil::ScopedEnv endpoint("TALVERO_UPDATE_ENDPOINT", std::nullopt);
  store::open_session_log({.redirect_standard_streams = false});
  const platform::shell::UpdaterSettings settings{
      {host.server.url("/u")}, host.package.public_key_base64(), "0.1.93"};
  UpdateCheckOptions options;
  options.ready_dir = host.dir / "update-bereit";
  options.key = host.package.key();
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
      break;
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

// The floor: the package fetched, hashed and written to a file as it arrives, fsync'd; nothing
// else is checked or stored.
void BM_FloorDownloadAndStore(benchmark::State& state) {
  UpdateHost host;
  const fs::path stored = host.dir / "stored";
  for (auto _ : state) {
    platform::UniqueFd out(::open(stored.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto verifier =
        platform::MinisignVerifier::start(host.package.key(), host.package.signature()).value();
    std::size_t size = 0;
    platform::HttpClient client;
    auto got = client.get(host.package_url(), {},
                          {[](const platform::HttpResponse&) { return true; },
                           [&](std::string_view block) {
                             size += block.size();
                             verifier.update(block);
                             return ::write(out.get(), block.data(), block.size()) ==
                                    static_cast<ssize_t>(block.size());
                           }});
    if (!got || size != kPackageBytes || ::fsync(out.get()) != 0 || !verifier.finish()) {
      state.SkipWithError("the floor's download or store failed");
      break;
    }
  }
}
BENCHMARK(BM_FloorDownloadAndStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

int main(int argc, char** argv) {
  talvero::bench::MedianReporter reporter;
  if (!talvero::bench::run_benchmarks(argc, argv, reporter)) return 1;
  using talvero::bench::print_floor;
  const auto check = reporter.median("BM_HundredMegabytePackage");
  print_floor("100 MB check and stage", check, 1500, "ms");
  talvero::bench::print_ratio_floor("100 MB check and stage", check, 1.25,
                                    "download+hash+store alone",
                                    reporter.median("BM_FloorDownloadAndStore"), "ms");
  print_floor("peak memory growth", reporter.median("BM_HundredMegabytePackage:peak_growth_MB"),
              1.1 * static_cast<double>(talvero::bench::kPackageBytes) / (1 << 20), "MB");
  return 0;
}
