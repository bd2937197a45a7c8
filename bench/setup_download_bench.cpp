// The download road on loopback, each goal printed beside its figure:
//  - eight workers against one stream, each connection held to 8 MiB/s by the server
//    (goal: at least 6x);
//  - unlimited, the parallel road against the curl tool fetching the same file from the same
//    server into a file (goal: at most 1.5x curl's wall time).
// The file is TALVERO_BENCH_DOWNLOAD_MIB MiB (default 128, a quick run; the reported figures are
// those of 1024). Unlimited runs: medians of 3.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

// Each benchmark passes a download to one timing helper, which stores the seconds of successful
// runs under a name; after the benchmarks have run, main turns the medians of those lists into the
// two ratios. All runs share one server and one target path, so a run sets the server's rate
// before it fetches, and the target is removed after it. The names given to the timing helper and
// those main looks up must match, or the ratio is left out.
extern char** environ;

namespace talvero::bootwell {
namespace {

// Bytes per second: 8 << 20 is 8388608.
constexpr uint64_t kRate = 8ull << 20;

// Unset, zero or non-numeric text parses to 0 and gives 128.
uint64_t file_mib() {
  const char* v = std::getenv("TALVERO_BENCH_DOWNLOAD_MIB");
  uint64_t mib = v ? std::strtoull(v, nullptr, 10) : 0;
  return mib > 0 ? mib : 128;
}

struct CountingSink : ProgressSink {
  void emit(ProgressUpdate) override { ++updates; }
  uint64_t updates = 0;
};

std::map<std::string, std::vector<double>>& seconds_by_name() {
  static std::map<std::string, std::vector<double>> m;
  return m;
}

// A served file of the benchmark's size (sparse: zeros read from the page cache) and a folder
// for the copies.
struct Fixture {
  // Declared before the server, so the folder outlives it: members are destroyed in reverse order.
  // The target path is also built from it.
  testutil::TempDir dir;
  testing::LoopbackServer server;
  std::filesystem::path target = dir / "out" / "file.bin";

  Fixture() {
    std::filesystem::path source = dir / "source.bin";
    // resize_file needs an existing file, so an empty one is written first; 128 MiB then makes it
    // 134217728 bytes long.
    testutil::write_file(source, "");
    std::filesystem::resize_file(source, file_mib() << 20);
    server.serve_file("/ranged", source);
    // Without range support the file cannot be fetched in parts, which makes this path the
    // single-stream case.
    server.serve_file("/plain", source, {.accept_ranges = false});
    // curl's -o does not create missing folders.
    std::filesystem::create_directories(target.parent_path());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// `run` returns an empty string on success, otherwise the reason. A failed run is reported and
// leaves no sample.
template <typename Fn>
void timed(benchmark::State& state, const std::string& name, Fn&& run) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string failure = run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Outside the measured time, and before the failure check, so that a partial file does not
    // stay for the next run either.
    std::filesystem::remove(fixture().target);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(s);
    seconds_by_name()[name].push_back(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>((file_mib() << 20) * state.iterations()));
}

std::string ours(const std::string& path, uint64_t rate) {
  Fixture& f = fixture();
  f.server.set_rate_limit(rate, std::chrono::milliseconds(rate ? 20 : 0));
  CountingSink sink;
  DownloadOptions options;
  options.http.proxy = platform::ProxyPolicy::kNone;
  auto r = download_file(f.server.url(path), f.target, f.dir / "setup.log",
                         download_progress(sink, 0, 100), options);
  return r ? "" : r.error().text();
}

std::string curl_tool() {
  Fixture& f = fixture();
  // Clears the limit a throttled run may have left on the shared server.
  f.server.set_rate_limit(0);
  std::string url = f.server.url("/ranged");
  std::string out = f.target.string();
  // -f turns an HTTP error status into a failing exit code, and --noproxy * keeps proxy variables
  // in the environment from diverting the loopback request.
  const char* argv[] = {"curl", "-s",        "-f",        "--noproxy", "*",
                        "-o",   out.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return "curl could not be started";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code is meaningful only after a normal exit; death by a signal counts as failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "curl failed";
}

void BM_ThrottledOneStream(benchmark::State& state) {
  timed(state, "one stream", [] { return ours("/plain", kRate); });
  state.SetLabel("8 MiB/s per connection");
}
void BM_ThrottledEightWorkers(benchmark::State& state) {
  // At 128 MiB one connection needs about 16 s; eight at the same rate need at least 2 s, an upper
  // bound of 8x.
  timed(state, "8 workers", [] { return ours("/ranged", kRate); });
  state.SetLabel("8 MiB/s per connection");
}
void BM_UnlimitedParallel(benchmark::State& state) {
  timed(state, "parallel", [] { return ours("/ranged", 0); });
}
void BM_UnlimitedCurl(benchmark::State& state) {
  timed(state, "curl", [] { return curl_tool(); });
  state.SetLabel("the curl tool, same server, into a file");
}

// One iteration per repetition gives one stored sample each, and the reported time is the one
// passed to SetIterationTime.
#define ONCE(fn) BENCHMARK(fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
#define MEDIAN(fn) ONCE(fn)->Repetitions(3)
ONCE(BM_ThrottledOneStream);
ONCE(BM_ThrottledEightWorkers);
MEDIAN(BM_UnlimitedCurl);
MEDIAN(BM_UnlimitedParallel);

double median_of(const std::string& name) {
  auto& runs = seconds_by_name()[name];
  // 0 stands for no sample, as when a filter skipped the benchmark or it failed; main then prints
  // no ratio.
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  // With three runs this is index 1, the middle one; with a single run, index 0.
  return runs[runs.size() / 2];
}

}  // namespace
}  // namespace talvero::bootwell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using talvero::bootwell::median_of;
  std::printf("file: %llu MiB\n", static_cast<unsigned long long>(talvero::bootwell::file_mib()));
  double one = median_of("one stream");
  double eight = median_of("8 workers");
  if (one > 0 && eight > 0) {
    double speedup = one / eight;
    std::printf("8 workers vs 1 stream: %.2fx (%.2f s vs %.2f s; goal >= 6x): %s\n", speedup, eight,
                one, speedup >= 6 ? "met" : "missed");
  }
  double parallel = median_of("parallel");
  double curl = median_of("curl");
  if (parallel > 0 && curl > 0) {
    double ratio = parallel / curl;
    std::printf("unlimited: %.2fx curl (%.2f s vs %.2f s; goal <= 1.5x): %s\n", ratio, parallel,
                curl, ratio <= 1.5 ? "met" : "missed");
  }
  return 0;
}
